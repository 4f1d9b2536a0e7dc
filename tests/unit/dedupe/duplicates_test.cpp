/*
 * Runs duplicate detection and the group listing against a scratch catalogue, checking both their
 * replies and the marks left in the photos table. A test inserts rows through the fixture, runs
 * the coroutine under test as a job, then compares its reply or the duplicate_group and
 * is_best_in_group columns read back by SQL. Detection derives those two columns from
 * perceptual_hash, while the listing only needs them to be set, so its test writes them directly
 * and skips detection. Insertion order matters throughout, because lower ids decide both the group
 * numbers and the ties.
 */
#include "dedupe/duplicates.h"

#include <map>

#include "../scratch_catalogue.h"

namespace nimbrel {
namespace {

using testing::ScratchDir;
using testing::SeededCatalogue;

class Duplicates : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The database file lies inside dir, so dir must be declared first: members are built in this
  // order and destroyed in reverse.
  SeededCatalogue db{dir / "catalogue.db"};
  asio::thread_pool pool{1};
  // The body runs before any member is destroyed, so work still on the pool finishes while the
  // catalogue and its directory exist.
  ~Duplicates() override { pool.join(); }

  // Hash and quality are Json so that a test can pass nullptr to store NULL. Size and capture time
  // are the same for each photo and no width or height is given, which leaves quality, then id, to
  // pick the best.
  std::int64_t add(const std::string& name, const Json& hash, const Json& quality) {
    return db.photo({{"path", "/p/" + name},
                     {"filename", name},
                     {"perceptual_hash", hash},
                     {"quality_score", quality},
                     {"file_size", 100},
                     {"taken_at", "2023-01-01T00:00:00"}});
  }
  Json detect() {
    Json reply;
    // The coroutine writes into the local reply by reference, so reply may be read only after
    // run_job has returned.
    testing::run_job([&](asio::io_context&) -> Task<> {
      reply = co_await detect_duplicates(db.catalogue(), pool);
    });
    return reply;
  }
  // The limit counts groups: -1 lists them all and 0 lists none.
  Json groups(std::int64_t limit) {
    Json reply;
    testing::run_job([&, limit](asio::io_context&) -> Task<> {
      reply = co_await get_duplicate_groups(db.catalogue(), pool, limit);
    });
    return reply;
  }
  // id -> [duplicate_group, is_best_in_group]
  std::map<std::int64_t, std::pair<Json, Json>> marks() {
    // Keyed by id, so two snapshots can be compared as a whole whatever order the rows come back
    // in.
    std::map<std::int64_t, std::pair<Json, Json>> out;
    for (const auto& r : db.query("SELECT id, duplicate_group, is_best_in_group FROM photos")) {
      out[r["id"].get<std::int64_t>()] = {r["duplicate_group"], r["is_best_in_group"]};
    }
    return out;
  }
};

TEST_F(Duplicates, GroupsByExactHashTextAndKeepsTheBestWithEarliestOnTies) {
  // The two hashes are interleaved on purpose: ffee appears first and gets number 1, 0001 gets
  // number 2, although 0001 sorts lower as text.
  const auto a1 = add("a1.jpg", "ffee", 50.0);
  const auto b1 = add("b1.jpg", "0001", nullptr);
  const auto a2 = add("a2.jpg", "ffee", 70.0);
  const auto single = add("s.jpg", "FFEE", 90.0);  // differs only in case: no duplicate
  const auto b2 = add("b2.jpg", "0001", nullptr);
  const auto a3 = add("a3.jpg", "ffee", 70.0);
  const auto unhashed = add("n.jpg", nullptr, 10.0);

  // duplicates_found leaves out the one kept photo of each group: (3 - 1) for ffee plus (2 - 1)
  // for 0001 gives 3.
  EXPECT_EQ(detect(), (Json{{"duplicate_groups", 2}, {"duplicates_found", 3}}));
  const auto m = marks();
  // Group numbers follow each hash's first appearance in id order.
  EXPECT_EQ(m.at(a1), std::make_pair(Json(1), Json(0)));
  EXPECT_EQ(m.at(a2), std::make_pair(Json(1), Json(1)));  // first of the two 70s
  EXPECT_EQ(m.at(a3), std::make_pair(Json(1), Json(0)));
  EXPECT_EQ(m.at(b1), std::make_pair(Json(2), Json(1)));  // both unscored: the lower id
  EXPECT_EQ(m.at(b2), std::make_pair(Json(2), Json(0)));
  EXPECT_EQ(m.at(single), std::make_pair(Json(nullptr), Json(0)));
  EXPECT_EQ(m.at(unhashed), std::make_pair(Json(nullptr), Json(0)));
}

// The photos' files do not exist here, so nothing can be looked at: every group stays
// as its hash made it, and only the keep rule decides.
TEST_F(Duplicates, MostPixelsThenCameraMetadataThenTheLargerFileThenQualityThenTheLowestId) {
  // The last two fields default to null, so a row names them only when camera metadata is what it
  // tests.
  struct Member {
    Json width, height, size, quality, taken_at = nullptr, camera_make = nullptr;
  };
  // In each row the member that should win is worse on a later criterion, or equal on the earlier
  // ones, so a changed order of criteria shows up. Pixels are compared as a product: 4000 x 3000
  // and 3000 x 4000 both give 12,000,000 and tie.
  const struct {
    const char* what;
    std::vector<Member> members;
    // Position in members, not a catalogue id; ids are known only after the insert.
    std::size_t best;
  } cases[] = {
      {"a small sharp re-save loses to the original",
       {{800, 600, 90'000, 95.0}, {4000, 3000, 4'000'000, 60.0}},
       1},
      {"same pixels: the copy with its capture time beats a larger, higher-scoring one",
       {{4000, 3000, 5'000'000, 90.0}, {4000, 3000, 3'000'000, 60.0, "2023-07-01T10:00:00"}},
       1},
      {"a camera make alone counts as the camera's metadata",
       {{4000, 3000, 5'000'000, 90.0}, {4000, 3000, 3'000'000, 60.0, nullptr, "Google"}},
       1},
      {"same pixels and metadata: the larger file beats a re-save scoring higher",
       {{4000, 3000, 297'000, 80.0, "2023-07-01T10:00:00"},
        {4000, 3000, 793'000, 40.0, "2023-07-01T10:00:00"}},
       1},
      {"pixels, metadata and size equal: quality",
       {{4000, 3000, 700, 10.0}, {3000, 4000, 700, 20.0}, {4000, 3000, 700, 15.0}},
       1},
      {"equal in everything: the lowest id", {{100, 100, 10, nullptr}, {100, 100, 10, nullptr}}, 0},
      {"a score of 0 and no score are equal", {{100, 100, 10, nullptr}, {100, 100, 10, 0.0}}, 0},
      {"an unknown size counts as no pixels",
       {{nullptr, nullptr, 9'000'000, 99.0, "2020-01-01T00:00:00"}, {10, 10, 100, 1.0}},
       1},
  };
  for (const auto& c : cases) {
    // All cases share the hash abcd, so rows left from the previous case would join this one's
    // group.
    db.execute("DELETE FROM photos");
    std::vector<std::int64_t> ids;
    for (const auto& m : c.members) {
      // ids.size() is read before the push, giving the paths /p/0, /p/1 and so on, distinct within
      // a case.
      ids.push_back(db.photo({{"path", "/p/" + std::to_string(ids.size())},
                              {"filename", "x.jpg"},
                              {"perceptual_hash", "abcd"},
                              {"quality_score", m.quality},
                              {"width", m.width},
                              {"height", m.height},
                              {"file_size", m.size},
                              {"taken_at", m.taken_at},
                              {"camera_make", m.camera_make}}));
    }
    // All members form one group, so everything but the kept photo counts: three members give 2.
    EXPECT_EQ(detect()["duplicates_found"], c.members.size() - 1) << c.what;
    const auto m = marks();
    // Checking every member, not just the winner, also catches a second photo being flagged.
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(m.at(ids[i]).second, Json(i == c.best ? 1 : 0)) << c.what << ", member " << i;
  }
}

TEST_F(Duplicates, ARunThatFindsGroupsClearsEveryOldMark) {
  const auto a = add("a.jpg", "aa", 10.0);
  const auto b = add("b.jpg", "aa", 20.0);
  const auto c = add("c.jpg", "cc", 30.0);
  const auto e = add("e.jpg", nullptr, 30.0);
  // Marks of an earlier run, on photos that are no longer duplicates.
  db.execute("UPDATE photos SET duplicate_group = 7, is_best_in_group = 1 WHERE id = " +
             std::to_string(c));
  // This photo has no hash at all, so the clearing must reach rows that take no part in the
  // grouping.
  db.execute("UPDATE photos SET duplicate_group = 7, is_best_in_group = 0 WHERE id = " +
             std::to_string(e));

  // Only aa is shared. Its group gets number 1 again: numbering restarts with each run and does
  // not continue after the old 7.
  EXPECT_EQ(detect(), (Json{{"duplicate_groups", 1}, {"duplicates_found", 1}}));
  const auto m = marks();
  EXPECT_EQ(m.at(a), std::make_pair(Json(1), Json(0)));
  EXPECT_EQ(m.at(b), std::make_pair(Json(1), Json(1)));
  EXPECT_EQ(m.at(c), std::make_pair(Json(nullptr), Json(0)));
  EXPECT_EQ(m.at(e), std::make_pair(Json(nullptr), Json(0)));
}

// Counterpart of the test above: with no group found, the run must write nothing, not even to
// clear old marks.
TEST_F(Duplicates, NothingSharedLeavesTheEarlierMarksAlone) {
  add("a.jpg", "aa", 10.0);
  const auto b = add("b.jpg", "bb", 20.0);
  add("c.jpg", nullptr, 20.0);
  // The survivor of a group whose other member was deleted keeps its marks.
  db.execute("UPDATE photos SET duplicate_group = 3, is_best_in_group = 1 WHERE id = " +
             std::to_string(b));
  const auto before = marks();

  EXPECT_EQ(detect(), (Json{{"duplicate_groups", 0}, {"duplicates_found", 0}}));
  EXPECT_EQ(marks(), before);
}

// The hashes are null, so the groups listed can come only from the stored marks.
TEST_F(Duplicates, ListingOrdersGroupsBySizeAndPhotosByFlagThenQuality) {
  const auto p1 = add("1.jpg", nullptr, 40.0);
  const auto p2 = add("2.jpg", nullptr, nullptr);
  const auto p3 = add("3.jpg", nullptr, 80.0);
  const auto p4 = add("4.jpg", nullptr, 10.0);
  const auto p5 = add("5.jpg", nullptr, 20.0);
  const auto p6 = add("6.jpg", nullptr, 30.0);
  // Marks as the keep route can leave them: group 5 has two flagged photos.
  db.execute("UPDATE photos SET duplicate_group = 5 WHERE id IN (" + std::to_string(p1) + "," +
             std::to_string(p2) + "," + std::to_string(p3) + "," + std::to_string(p4) + ")");
  // The photo scoring 10 is flagged while the one scoring 80 is not, so sorting by quality alone
  // would give a different order.
  db.execute("UPDATE photos SET is_best_in_group = 1 WHERE id IN (" + std::to_string(p1) + "," +
             std::to_string(p4) + ")");
  // Neither photo of group 9 is flagged; a group without a kept photo must still be listed.
  db.execute("UPDATE photos SET duplicate_group = 9 WHERE id IN (" + std::to_string(p5) + "," +
             std::to_string(p6) + ")");

  const Json all = groups(-1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["group_id"], 5);
  EXPECT_EQ(all[0]["count"], 4);
  std::vector<std::int64_t> order;
  for (const auto& p : all[0]["photos"]) order.push_back(p["id"].get<std::int64_t>());
  // Flagged first by quality (40, 10), then unflagged (80), with the missing score last.
  EXPECT_EQ(order, (std::vector<std::int64_t>{p1, p4, p3, p2}));
  EXPECT_EQ(all[1]["group_id"], 9);
  // Ordered objects compare their key order too.
  EXPECT_EQ(all[0]["photos"][3], (Json{{"id", p2},
                                       {"filename", "2.jpg"},
                                       {"taken_at", "2023-01-01T00:00:00"},
                                       {"quality_score", nullptr},
                                       {"is_best_in_group", 0},
                                       {"file_size", 100}}));

  // The cut comes after the ordering by size, so one group means the largest, with four photos
  // against two.
  const Json largest = groups(1);
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0]["group_id"], 5);
  // Compared with an empty array, so a null reply would fail.
  EXPECT_EQ(groups(0), Json::array());
}

}  // namespace
}  // namespace nimbrel
