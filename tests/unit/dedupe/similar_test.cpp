/*
 * Checks the grouping of photos whose perceptual hashes differ in at most a given number of bits.
 * The first tests call the grouping on plain lists of hash texts, at exact boundaries, along
 * chains, and against a slow reference that compares every pair. The later ones go through a
 * scratch catalogue and check the order of groups and photos, the distances reported, and that the
 * stored duplicate marks stay as they were.
 */
#include "dedupe/similar.h"

#include <bit>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>

#include "../scratch_catalogue.h"

namespace nimbrel {
namespace {

using testing::ScratchDir;
using testing::SeededCatalogue;

// Sixteen digits padded with zeros, plus the terminator, fill the 17 chars. The padding matters
// because a short text such as ffee is not read as bits and matches only an equal text.
std::string hex(std::uint64_t bits) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// `base` with its lowest `n` bits flipped, spread over all four 16-bit parts when n > 4.
std::uint64_t flip(std::uint64_t base, int n, int first_bit = 0) {
  // Since 13 and 64 share no factor, up to 64 steps hit different bits, so the result lies exactly
  // n bits from base. Six flips from bit 0 hit 0, 13, 26, 39, 52 and 1, touching all four 16-bit
  // parts.
  for (int i = 0; i < n; ++i) base ^= std::uint64_t{1} << ((first_bit + i * 13) % 64);
  return base;
}

using Groups = std::vector<std::vector<std::size_t>>;

// Every pair compared: what the fast grouping must equal.
Groups group_by_all_pairs(const std::vector<std::string>& hashes, int distance) {
  std::vector<std::size_t> parent(hashes.size());
  std::iota(parent.begin(), parent.end(), 0);
  // Follows parents up to a root, which is its own parent.
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    for (std::size_t j = i + 1; j < hashes.size(); ++j) {
      const int d = hash_distance(hashes[i], hashes[j]);
      // A distance of -1 means the two texts cannot be compared in bits and must not count as
      // close. The larger root is hung under the smaller, so a root stays the lowest position of
      // its group.
      if (d >= 0 && d <= distance) parent[std::max(find(i), find(j))] = std::min(find(i), find(j));
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  // Positions are visited in ascending order, so each member list comes out sorted.
  for (std::size_t i = 0; i < hashes.size(); ++i) by_root[find(i)].push_back(i);
  Groups out;
  for (auto& [root, members] : by_root) {
    // A hash with no partner is not a group.
    if (members.size() > 1) out.push_back(members);
  }
  return out;  // roots are each group's first position, so groups come by first position
}

TEST(SimilarHashes, DistanceDecidesAtTheBoundary) {
  const std::uint64_t base = 0x8f373714acfcf4d0;
  // Each case: the distance asked for, and how many bits the second hash differs in.
  struct Case {
    int distance;
    int bits;
    bool grouped;
  };
  // The cases come in pairs, one at the limit and one a single bit beyond it, so an off-by-one in
  // either direction fails.
  const Case cases[] = {{0, 0, true},   {0, 1, false},   {1, 1, true},   {1, 2, false},
                        {6, 6, true},   {6, 7, false},   {5, 5, true},   {5, 6, false},
                        {16, 16, true}, {16, 17, false}, {11, 11, true}, {11, 12, false}};
  for (const auto& c : cases) {
    // Different starting bits move the differences across the 16-bit parts; from 63 the flips wrap
    // round to 12, 25 and on.
    for (int first_bit : {0, 5, 17, 40, 63}) {
      const std::vector<std::string> hashes = {hex(base), hex(flip(base, c.bits, first_bit))};
      const Groups groups = group_similar_hashes(hashes, c.distance);
      EXPECT_EQ(groups.size(), c.grouped ? 1u : 0u)
          << "distance " << c.distance << ", bits " << c.bits << ", from bit " << first_bit;
    }
  }
}

TEST(SimilarHashes, ChainsJoinByTheirLinksAndTextsWithoutBitsOnlyByEquality) {
  const std::uint64_t a = 0x0123456789abcdef;
  const std::uint64_t b = flip(a, 4, 1);   // 4 from a
  // These flips hit bits 30, 43, 56 and 5, none of them among the 1, 14, 27 and 40 flipped before,
  // so the distances add up to 8.
  const std::uint64_t c = flip(b, 4, 30);  // 4 from b, 8 from a
  // Differs from a in all 64 bits and is far from b and c as well, so it must appear in no group.
  const std::uint64_t far = ~a;
  const std::vector<std::string> hashes = {
      hex(a), hex(far), hex(c), "ABCDEF0123456789",  // upper case: no bits
      "ffee", hex(b),   "ffee", "ABCDEF0123456789", hex(a)};
  // Distance 4 links a-b and b-c: one chain although a and c lie 8 apart.
  EXPECT_EQ(group_similar_hashes(hashes, 4), (Groups{{0, 2, 5, 8}, {3, 7}, {4, 6}}));
  // Distance 3 breaks both links; only equal texts stay together.
  EXPECT_EQ(group_similar_hashes(hashes, 3), (Groups{{0, 8}, {3, 7}, {4, 6}}));
  EXPECT_EQ(hash_distance(hex(a), hex(c)), 8);
  EXPECT_EQ(hash_distance("ffee", "ffee"), 0);
  // -1 marks a pair that has no distance, unlike 0, which means equal.
  EXPECT_EQ(hash_distance("ffee", hex(a)), -1);
}

TEST(SimilarHashes, EqualsComparingEveryPairAtEveryDistance) {
  // Bursts of near copies around a few seeds, and unrelated hashes between them.
  std::mt19937_64 random(42);
  std::vector<std::string> hashes;
  for (int seed = 0; seed < 40; ++seed) {
    const std::uint64_t base = random();
    hashes.push_back(hex(base));
    for (int copy = 0; copy < 6; ++copy) {
      std::uint64_t h = base;
      // Up to 13 flips, and a bit drawn twice flips back, so copies lie 0 to 13 bits from their
      // seed, on both sides of many of the limits tried.
      const int bits = static_cast<int>(random() % 14);
      for (int k = 0; k < bits; ++k) h ^= std::uint64_t{1} << (random() % 64);
      hashes.push_back(hex(h));
    }
    hashes.push_back(hex(random()));
  }
  for (int distance = 0; distance <= SIMILAR_DISTANCE_MAX; ++distance) {
    // Plain equality also compares the order of groups and members, not only who belongs together.
    EXPECT_EQ(group_similar_hashes(hashes, distance), group_by_all_pairs(hashes, distance))
        << "distance " << distance;
  }
}

class SimilarGroups : public ::testing::Test {
 protected:
  ScratchDir dir;
  SeededCatalogue db{dir / "catalogue.db"};

  // Apart from hash and quality the photos are alike in what the keep rule weighs, so the score,
  // then the lower id, sets the order within a group.
  std::int64_t add(const std::string& name, const Json& hash, const Json& quality) {
    return db.photo({{"path", "/p/" + name},
                     {"filename", name},
                     {"perceptual_hash", hash},
                     {"quality_score", quality},
                     {"file_size", 100},
                     {"width", 4000},
                     {"height", 3000},
                     {"taken_at", "2023-01-01T00:00:00"}});
  }
  std::vector<SimilarGroup> similar(int distance, std::int64_t limit = -1) {
    std::vector<SimilarGroup> out;
    // Each call has its own pool, joined before the result is returned, so no work outlives the
    // call.
    asio::thread_pool pool(1);
    testing::run_job([&](asio::io_context&) -> Task<> {
      out = co_await get_similar_groups(db.catalogue(), pool, distance, limit);
    });
    pool.join();
    return out;
  }
  // Reduces groups to ids but keeps their order, so one comparison checks membership and sorting.
  static std::vector<std::vector<std::int64_t>> ids(const std::vector<SimilarGroup>& groups) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& g : groups) {
      out.emplace_back();
      for (const auto& p : g.photos) out.back().push_back(p.card.id);
    }
    return out;
  }
};

TEST_F(SimilarGroups, BestFirstByTheKeepRuleWithNullHashesIgnoredAndMarksUntouched) {
  const std::uint64_t sunset = 0x8f373714acfcf4d0;
  const auto s1 = add("s1.jpg", hex(sunset), 50.0);
  const auto lone = add("lone.jpg", hex(~sunset), 99.0);
  const auto s2 = add("s2.jpg", hex(flip(sunset, 3)), 70.0);
  const auto unhashed = add("n.jpg", nullptr, 80.0);
  const auto s3 = add("s3.jpg", hex(flip(sunset, 6, 20)), 70.0);
  const auto s4 = add("s4.jpg", hex(sunset), nullptr);
  const auto d1 = add("d1.jpg", "0000000000000001", nullptr);
  const auto d2 = add("d2.jpg", "0000000000000003", nullptr);
  // The photo expected last in its group carries the best flag, which shows that earlier marks
  // have no say in the order.
  db.execute("UPDATE photos SET duplicate_group = 4, is_best_in_group = 1 WHERE id = " +
             std::to_string(s4));
  const auto marks_before = db.query("SELECT id, duplicate_group, is_best_in_group FROM photos");

  const auto groups = similar(6);
  // The largest group first; within a group the better quality first, the lower id
  // first among equals, unanalysed photos last.
  EXPECT_EQ(ids(groups), (std::vector<std::vector<std::int64_t>>{{s2, s3, s1, s4}, {d1, d2}}));
  const auto& first = groups[0].photos;
  EXPECT_EQ(first[0].distance, 0);
  // Distances are measured from the first photo shown, not along the links. s2 and s3 differ from
  // the sunset hash in 3 and 6 separate bits, so they lie 9 apart, more than the 6 asked for, and
  // are grouped only through s1 and s4.
  EXPECT_EQ(first[1].distance, hash_distance(hex(flip(sunset, 3)), hex(flip(sunset, 6, 20))));
  EXPECT_EQ(first[2].distance, 3);
  EXPECT_EQ(first[0].card.filename, "s2.jpg");
  EXPECT_EQ(first[0].card.path, "/p/s2.jpg");
  EXPECT_EQ(first[0].card.width, 4000);
  EXPECT_EQ(first[0].card.quality_score, 70.0);
  EXPECT_EQ(first[3].card.quality_score, std::nullopt);
  (void)lone;
  (void)unhashed;

  EXPECT_EQ(db.query("SELECT id, duplicate_group, is_best_in_group FROM photos"), marks_before);
  // A limit of 1 keeps the largest group whole; it does not cut the photos inside it.
  EXPECT_EQ(ids(similar(6, 1)), (std::vector<std::vector<std::int64_t>>{{s2, s3, s1, s4}}));
  EXPECT_TRUE(similar(6, 0).empty());
}

TEST_F(SimilarGroups, DistanceZeroIsTheExactGrouping) {
  const auto a1 = add("a1.jpg", "ffee", 50.0);
  const auto b1 = add("b1.jpg", "00000000000000ff", nullptr);
  const auto a2 = add("a2.jpg", "ffee", 70.0);
  add("s.jpg", "FFEE", 90.0);
  const auto b2 = add("b2.jpg", "00000000000000ff", nullptr);
  const auto c = add("c.jpg", "00000000000000fe", 10.0);  // one bit from b: not at distance 0
  EXPECT_EQ(ids(similar(0)), (std::vector<std::vector<std::int64_t>>{{a2, a1}, {b1, b2}}));
  // One bit of tolerance brings c in, so its group grows to three and moves ahead of the pair. c
  // leads it as the only one with a score, while ffee and FFEE stay apart because neither is read
  // as bits.
  EXPECT_EQ(ids(similar(1)), (std::vector<std::vector<std::int64_t>>{{c, b1, b2}, {a2, a1}}));
}

}  // namespace
}  // namespace nimbrel
