#include "dedupe/similar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "dedupe/duplicates.h"

namespace nimbrel {
namespace {

// Multi-index hashing: the 64 bits are cut into four 16-bit parts. If two hashes differ
// in at most D = 4r + s bits (s < 4), one of the first s + 1 parts differs in at most r
// bits or one of the others in at most r - 1 (otherwise the parts add up to more than
// D). So every pair within D is met by looking, for each hash, into the buckets of each
// part within that part's radius; only those candidates are compared in full.
constexpr int PARTS = 4;
constexpr int PART_BITS = 16;
constexpr std::size_t BUCKETS = std::size_t{1} << PART_BITS;

std::optional<std::uint64_t> hash_bits(const std::string& text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t bits = 0;
  for (const char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bits = bits << 4 | static_cast<std::uint64_t>(digit);
  }
  return bits;
}

unsigned part_of(std::uint64_t bits, int part) {
  return static_cast<unsigned>(bits >> (PART_BITS * part)) & (BUCKETS - 1);
}

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
  }
  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];  // path halving
      x = parent_[x];
    }
    return x;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// Every 16-bit mask with at most `radius` bits set.
std::vector<unsigned> masks_within(int radius) {
  std::vector<unsigned> masks;
  for (unsigned m = 0; m < BUCKETS; ++m) {
    if (std::popcount(m) <= radius) masks.push_back(m);
  }
  return masks;
}

// The distinct values sorted into buckets by one part: bucket b holds
// items[start[b] .. start[b + 1]).
struct PartTable {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> items;
};

PartTable build_part_table(const std::vector<std::uint64_t>& values, int part) {
  PartTable t;
  t.start.assign(BUCKETS + 1, 0);
  for (const auto v : values) ++t.start[part_of(v, part) + 1];
  std::partial_sum(t.start.begin(), t.start.end(), t.start.begin());
  t.items.resize(values.size());
  std::vector<std::uint32_t> fill(t.start.begin(), t.start.end() - 1);
  for (std::uint32_t i = 0; i < values.size(); ++i) t.items[fill[part_of(values[i], part)]++] = i;
  return t;
}

// Unites every two distinct values within `distance` bits.
void link_close_values(const std::vector<std::uint64_t>& values, int distance, DisjointSets& sets) {
  if (distance <= 0 || values.size() < 2) return;
  const int r = distance / PARTS;
  const int s = distance % PARTS;
  for (int part = 0; part < PARTS; ++part) {
    const int radius = part <= s ? r : r - 1;
    if (radius < 0) continue;
    const PartTable table = build_part_table(values, part);
    const std::vector<unsigned> masks = masks_within(std::min(radius, PART_BITS));
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      const std::uint64_t v = values[i];
      const unsigned key = part_of(v, part);
      for (const unsigned mask : masks) {
        const unsigned bucket = key ^ mask;
        for (auto k = table.start[bucket]; k < table.start[bucket + 1]; ++k) {
          const std::uint32_t j = table.items[k];
          // Each pair once, from its lower side.
          if (j > i && std::popcount(v ^ values[j]) <= distance) sets.unite(i, j);
        }
      }
    }
  }
}

}  // namespace

int hash_distance(const std::string& a, const std::string& b) {
  const auto x = hash_bits(a);
  const auto y = hash_bits(b);
  if (x && y) return std::popcount(*x ^ *y);
  return a == b ? 0 : -1;
}

std::vector<std::vector<std::size_t>> group_similar_hashes(const std::vector<std::string>& hashes,
                                                           int distance) {
  // Nodes: the distinct hash values first, then the distinct texts without bits.
  std::vector<std::uint64_t> values;
  std::unordered_map<std::uint64_t, std::uint32_t> value_node;
  std::unordered_map<std::string, std::uint32_t> text_node;
  std::vector<std::uint32_t> node_of(hashes.size());
  std::vector<std::size_t> textual;  // positions whose text has no bits
  for (std::size_t pos = 0; pos < hashes.size(); ++pos) {
    if (const auto bits = hash_bits(hashes[pos])) {
      auto [it, fresh] = value_node.try_emplace(*bits, static_cast<std::uint32_t>(values.size()));
      if (fresh) values.push_back(*bits);
      node_of[pos] = it->second;
    } else {
      textual.push_back(pos);
    }
  }
  for (const auto pos : textual) {
    const auto next = static_cast<std::uint32_t>(values.size() + text_node.size());
    node_of[pos] = text_node.try_emplace(hashes[pos], next).first->second;
  }

  DisjointSets sets(values.size() + text_node.size());
  link_close_values(values, distance, sets);

  // Bucket the positions by their set's root, in position order.
  std::unordered_map<std::uint32_t, std::size_t> group_of_root;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t pos = 0; pos < hashes.size(); ++pos) {
    auto [it, fresh] = group_of_root.try_emplace(sets.find(node_of[pos]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(pos);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

Task<std::vector<SimilarGroup>> get_similar_groups(Catalogue& catalogue, asio::thread_pool& pool,
                                                   int distance, std::int64_t limit) {
  const std::vector<PhotoHash> hashed = co_await list_photo_hashes(catalogue);
  std::vector<std::string> texts;
  texts.reserve(hashed.size());
  for (const auto& h : hashed) texts.push_back(h.perceptual_hash);
  auto group = [&texts, distance] { return group_similar_hashes(texts, distance); };
  std::vector<std::vector<std::size_t>> groups = co_await run_on(pool, group);

  // The largest first; among equals the group with the lowest id (hashes come in id order).
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  if (limit >= 0 && groups.size() > static_cast<std::size_t>(limit))
    groups.resize(static_cast<std::size_t>(limit));

  std::vector<std::int64_t> ids;
  for (const auto& g : groups) {
    for (const auto pos : g) ids.push_back(hashed[pos].id);
  }
  std::sort(ids.begin(), ids.end());
  const std::vector<PhotoCard> cards = co_await get_photo_cards(catalogue, ids);
  std::unordered_map<std::int64_t, const PhotoCard*> card_of;
  for (const auto& card : cards) card_of.emplace(card.id, &card);

  std::vector<SimilarGroup> out;
  for (const auto& g : groups) {
    // Members in id order, so that the keep rule's equals stay lowest id first.
    std::vector<std::size_t> members;
    for (const auto pos : g) {
      if (card_of.contains(hashed[pos].id)) members.push_back(pos);
    }
    if (members.size() < 2) continue;  // deleted since the hashes were read
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return keep_rather(keep_candidate_of(*card_of.at(hashed[a].id)),
                         keep_candidate_of(*card_of.at(hashed[b].id)));
    });
    SimilarGroup sg;
    for (const auto pos : members) {
      sg.photos.push_back(
          SimilarPhoto{*card_of.at(hashed[pos].id),
                       std::max(0, hash_distance(hashed[members.front()].perceptual_hash,
                                                 hashed[pos].perceptual_hash))});
    }
    out.push_back(std::move(sg));
  }
  co_return out;
}

}  // namespace nimbrel
