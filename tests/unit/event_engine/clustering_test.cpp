// Splitting photos into events, and each event's category.
#include <gtest/gtest.h>

#include <cmath>

#include "event_engine/clustering.h"
#include "test_photos.h"

namespace nimbrel {
namespace {

using testing::labels;
using testing::photo;
using testing::PhotoSpec;
using testing::top;

// The ids of each event, to compare splits at a glance.
std::vector<std::vector<std::int64_t>> ids_of(
    const std::vector<std::vector<GroupingPhoto>>& events) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& event : events) {
    // The reference stays valid because the next emplace_back, which may move the inner vectors,
    // comes only after the inner loop has finished. Events and ids keep their order, so a
    // comparison with a Split checks both orders too.
    auto& ids = out.emplace_back();
    for (const GroupingPhoto& p : event) ids.push_back(p.id);
  }
  return out;
}

using Split = std::vector<std::vector<std::int64_t>>;

// On a sphere of radius 6371 km one degree of latitude is 6371 * pi / 180 = 111.19 km. The step of
// 0.018 degrees gives 2.0015 km, the distance the clustering cases below use to land just past the
// split limit.
TEST(HaversineKm, KnownDistances) {
  EXPECT_NEAR(haversine_km(45.0, 16.0, 46.0, 16.0), 111.19, 0.005);
  EXPECT_NEAR(haversine_km(0.0, 0.0, 0.018, 0.0), 2.0015, 0.0001);
  EXPECT_DOUBLE_EQ(haversine_km(43.5, 16.4, 43.5, 16.4), 0.0);
  // Antipodal points: half the circumference, never NaN from rounding.
  const double half = haversine_km(10.0, 20.0, -10.0, -160.0);
  EXPECT_FALSE(std::isnan(half));
  EXPECT_NEAR(half, 6371.0 * M_PI, 0.001);
}

// The rows from labels() show that ties follow the order of the stored text, not the order of the
// arguments. Text that isn't a JSON object of numbers gives no category at all: one null next to a
// valid 0.5 is enough to lose both.
TEST(GetTopCategory, HighestScoreFirstInStoredOrderOnTies) {
  const struct {
    std::optional<std::string> clip_labels;
    std::optional<std::string> expected;
  } cases[] = {
      {labels({{"city", 0.6}, {"night", 0.3}}), "city"},
      {labels({{"night", 0.4}, {"city", 0.4}}), "city"},  // tie: city is stored before night
      {R"({"z": 0.5, "a": 0.5})", "z"},                   // stored order, not alphabetical
      {R"({"beach": 1, "city": 0.5})", "beach"},
      {labels({}), "beach"},  // all 0.0: the first key
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"{broken", std::nullopt},
      {"[0.5, 0.7]", std::nullopt},
      {"{}", std::nullopt},
      {"0.9", std::nullopt},
      {R"({"beach": "high", "city": "low"})", std::nullopt},
      {R"({"beach": 0.5, "city": null})", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing value prints as "(none)", which keeps its failure message apart from that of the
    // empty text.
    EXPECT_EQ(get_top_category(c.clip_labels), c.expected) << c.clip_labels.value_or("(none)");
  }
}

// The limit is exclusive: a gap of exactly six hours keeps both photos together, and one second
// more separates them.
TEST(ClusterIntoEvents, TimeGapOfMoreThanSixHoursSplits) {
  EXPECT_EQ(ids_of(cluster_into_events(
                {photo(1, {"2023-07-15T10:00:00"}), photo(2, {"2023-07-15T16:00:00"})})),
            (Split{{1, 2}}));
  EXPECT_EQ(ids_of(cluster_into_events(
                {photo(1, {"2023-07-15T10:00:00"}), photo(2, {"2023-07-15T16:00:01"})})),
            (Split{{1}, {2}}));
  // A chain of short gaps stays one event however long it lasts.
  std::vector<GroupingPhoto> chain;
  for (int h = 0; h < 48; h += 5) {
    // The hour is padded to two digits so that the text is a valid ISO time and sorts by time: h =
    // 5 gives 2023-07-15T05:00:00 and h = 45 gives 2023-07-16T21:00:00. The ten photos span 45
    // hours, but each gap is 5, so gaps are measured between neighbours and not from the start of
    // the event.
    chain.push_back(photo(h, {"2023-07-" + std::to_string(15 + h / 24) + "T" +
                              (h % 24 < 10 ? "0" : "") + std::to_string(h % 24) + ":00:00"}));
  }
  EXPECT_EQ(cluster_into_events(chain).size(), 1u);
}

// The photos are one hour apart on the same meridian, so time can't split them and lat_step alone
// sets the distance: 0.018 degrees is 2.0015 km, 0.017 is 1.89 km. A screenshot, a document or
// unreadable scores on either side don't count as a change of scene.
TEST(ClusterIntoEvents, DistanceSplitsOnlyTogetherWithAChangeOfScene) {
  const struct {
    double lat_step;
    std::optional<std::string> first, second;
    std::size_t events;
  } cases[] = {
      {0.018, top("beach"), top("city"), 2},       {0.018, top("beach"), top("beach"), 1},
      {0.018, top("beach"), top("screenshot"), 1}, {0.018, top("document"), top("city"), 1},
      {0.018, top("beach"), std::nullopt, 1},      {0.018, top("beach"), "{broken", 1},
      {0.017, top("beach"), top("city"), 1},
  };
  for (const auto& c : cases) {
    const std::vector<GroupingPhoto> photos = {
        photo(1, {"2023-07-15T10:00:00", c.first, 43.5, 16.4}),
        photo(2, {"2023-07-15T11:00:00", c.second, 43.5 + c.lat_step, 16.4})};
    EXPECT_EQ(cluster_into_events(photos).size(), c.events)
        << c.lat_step << " " << c.first.value_or("-") << " " << c.second.value_or("-");
  }
}

// The scene changes from beach to city in each pair, so a usable position far away would split it.
// Read as a real latitude, 0.0 would lie over 4800 km from 43.5; a single event shows that no
// distance was taken.
TEST(ClusterIntoEvents, ZeroOrMissingCoordinateIsNoPosition) {
  for (const auto& [lat, lon] :
       std::vector<std::pair<std::optional<double>, std::optional<double>>>{
           {0.0, 16.4}, {43.6, 0.0}, {0.0, 0.0}, {std::nullopt, 16.4}, {43.6, std::nullopt}}) {
    const std::vector<GroupingPhoto> photos = {
        photo(1, {"2023-07-15T10:00:00", top("beach"), 43.5, 16.4}),
        photo(2, {"2023-07-15T11:00:00", top("city"), lat, lon})};
    EXPECT_EQ(cluster_into_events(photos).size(), 1u);
  }
}

// Photos are sorted by the text of their date, and "T" sorts before "x", which puts the unreadable
// date between the two good ones. Only neighbours are compared, so the 34 hours between photos 3
// and 1 go unnoticed.
TEST(ClusterIntoEvents, DatesThatCannotBeComparedGiveNoGap) {
  // "2023-07-15x" does not read; sorted between the other two it joins both, although
  // they lie 34 hours apart.
  EXPECT_EQ(
      ids_of(cluster_into_events({photo(1, {"2023-07-16T20:00:00"}), photo(2, {"2023-07-15x"}),
                                  photo(3, {"2023-07-15T10:00:00"})})),
      (Split{{3, 2, 1}}));
  // A zoned and a naive time cannot be subtracted; two zoned times can.
  EXPECT_EQ(cluster_into_events(
                {photo(1, {"2023-07-15T10:00:00"}), photo(2, {"2023-07-15T23:00:00+02:00"})})
                .size(),
            1u);
  // 23:00+02:00 is 21:00 UTC, 11 hours after the first photo, so the pair splits. The same clock
  // times with one zone missing stay together above.
  EXPECT_EQ(ids_of(cluster_into_events({photo(1, {"2023-07-15T10:00:00+00:00"}),
                                        photo(2, {"2023-07-15T23:00:00+02:00"})})),
            (Split{{1}, {2}}));
  // An unreadable date still splits on distance with a change of scene.
  EXPECT_EQ(cluster_into_events({photo(1, {"2023-07-15T10:00:00", top("beach"), 43.5, 16.4}),
                                 photo(2, {"2023-07-15T10:00:00junk", top("city"), 44.5, 16.4})})
                .size(),
            2u);
}

TEST(ClusterIntoEvents, UndatedPhotosFormOneLastEventInInputOrder) {
  EXPECT_TRUE(cluster_into_events({}).empty());
  EXPECT_EQ(ids_of(cluster_into_events({photo(5, {}), photo(3, {""}), photo(4, {})})),
            (Split{{5, 3, 4}}));
  // Photos 4 and 5 share a time and keep their input order, while 6, an hour earlier, moves ahead
  // of them. Photo 2 is 24 hours later and starts its own event. An empty date counts as no date,
  // so 3 joins 1 at the end.
  EXPECT_EQ(ids_of(cluster_into_events({photo(1, {}), photo(2, {"2023-07-16T10:00:00"}),
                                        photo(3, {""}), photo(4, {"2023-07-15T10:00:00"}),
                                        photo(5, {"2023-07-15T10:00:00"}),
                                        photo(6, {"2023-07-15T09:00:00"})})),
            (Split{{6, 4, 5}, {2}, {1, 3}}));
}

// A group of `n` photos on 25 December 2023 (`votes` of them with a Christmas score)
// whose top scene is beach.
std::vector<GroupingPhoto> christmas_group(int n, int votes) {
  std::vector<GroupingPhoto> group;
  for (int i = 0; i < n; ++i) {
    // Christmas scores 0.2, enough for a holiday vote but below beach at 0.5. The top scene is
    // therefore beach for all photos, and a result of "christmas" can come only from the votes.
    const std::string scores =
        i < votes ? labels({{"beach", 0.5}, {"christmas", 0.2}}) : top("beach");
    group.push_back(photo(i, {"2023-12-25T1" + std::to_string(i % 10) + ":00:00", scores}));
  }
  return group;
}

// The cases fit a threshold of 30 percent rounded down, with one vote enough in the smallest
// groups. For 7 photos 2.1 becomes 2, so 2 votes win and 1 doesn't; for 14 photos 4.2 becomes 4,
// so 3 votes fail.
TEST(GetEventCategory, HolidayNeedsThirtyPercentOfTheGroup) {
  const struct {
    int n, votes;
    const char* expected;
  } cases[] = {
      {1, 1, "christmas"}, {6, 1, "christmas"},  {7, 1, "beach"},    {7, 2, "christmas"},
      {10, 2, "beach"},    {10, 3, "christmas"}, {14, 3, "beach"},   {14, 4, "christmas"},
      {20, 5, "beach"},    {20, 6, "christmas"}, {100, 29, "beach"}, {100, 30, "christmas"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_event_category(christmas_group(c.n, c.votes)), c.expected)
        << c.n << " " << c.votes;
  }
}

TEST(GetEventCategory, UndatedPhotosCountInTheGroupSizeButNeverVote) {
  std::vector<GroupingPhoto> group = christmas_group(3, 3);
  for (int i = 0; i < 7; ++i)
    group.push_back(photo(100 + i, {std::nullopt, labels({{"christmas", 0.9}})}));
  EXPECT_EQ(get_event_category(group), "christmas");  // 3 votes of 10
  for (int i = 0; i < 4; ++i) group.push_back(photo(200 + i, {std::nullopt, top("pets")}));
  // Seven undated photos have christmas as their top scene, more than the four with pets. Pets can
  // win only because holiday scenes are left out of the scene count.
  EXPECT_EQ(get_event_category(group), "pets");  // 3 votes of 14; pets 4, beach 3
}

TEST(GetEventCategory, HolidayTieGoesToTheFirstVote) {
  const GroupingPhoto christmas = photo(1, {"2023-12-25T10:00:00", labels({{"christmas", 0.5}})});
  // New Year goes by the date alone, so this photo votes for it although its top scene is night.
  // With one vote each, the order in which the photos are passed decides, not their dates.
  const GroupingPhoto new_year = photo(2, {"2023-12-31T22:00:00", top("night")});
  EXPECT_EQ(get_event_category({christmas, new_year}), "christmas");
  EXPECT_EQ(get_event_category({new_year, christmas}), "new_year");
}

// The July dates lie outside the holiday windows, so those rows test the scene count by itself.
// Rows dated 31 December, or 12 May 2024, the second Sunday of that month, are settled by the
// holiday vote before any scene is counted.
TEST(GetEventCategory, SceneMajorityAndItsExclusions) {
  const struct {
    const char* name;
    std::vector<GroupingPhoto> group;
    const char* expected;
  } cases[] = {
      {"most frequent scene",
       {photo(1, {"2023-07-15T10:00:00", top("city")}),
        photo(2, {"2023-07-15T11:00:00", top("food")}),
        photo(3, {"2023-07-15T12:00:00", top("food")})},
       "food"},
      {"tie goes to the first counted",
       {photo(1, {"2023-07-15T10:00:00", top("food")}),
        photo(2, {"2023-07-15T11:00:00", top("city")}),
        photo(3, {"2023-07-15T12:00:00", top("city")}),
        photo(4, {"2023-07-15T13:00:00", top("food")})},
       "food"},
      {"screens lose to any real scene",
       {photo(1, {"2023-07-15T10:00:00", top("screenshot")}),
        photo(2, {"2023-07-15T11:00:00", top("screenshot")}),
        photo(3, {"2023-07-15T12:00:00", top("pets")})},
       "pets"},
      {"screens alone: the more frequent",
       {photo(1, {"2023-07-15T10:00:00", top("screenshot")}),
        photo(2, {"2023-07-15T11:00:00", top("document")}),
        photo(3, {"2023-07-15T12:00:00", top("document")})},
       "document"},
      {"screens alone, tied: first counted",
       {photo(1, {"2023-07-15T10:00:00", top("document")}),
        photo(2, {"2023-07-15T11:00:00", top("screenshot")})},
       "document"},
      {"holiday scenes out of season never count",
       {photo(1, {"2023-07-15T10:00:00", top("christmas")}),
        photo(2, {"2023-07-15T11:00:00", top("christmas")}),
        photo(3, {"2023-07-15T12:00:00", top("beach")})},
       "beach"},
      {"only holiday scenes out of season",
       {photo(1, {"2023-07-15T10:00:00", top("christmas")}),
        photo(2, {"2023-07-15T11:00:00", top("easter")})},
       "misc"},
      {"never analysed, no holiday date",
       {photo(1, {"2023-07-15T10:00:00"}), photo(2, {})},
       "misc"},
      {"one photo on 31 December, whatever its scores",
       {photo(1, {"2023-12-31T10:00:00", top("beach")})},
       "new_year"},
      {"one photo on 31 December, never analysed", {photo(1, {"2023-12-31T10:00:00"})}, "new_year"},
      {"empty scores text counts as no scores",
       {photo(1, {"2023-12-31T10:00:00", ""})},
       "new_year"},
      {"Mother's Day from the date alone",
       {photo(1, {"2024-05-12T10:00:00", top("family")})},
       "mothers_day"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_event_category(c.group), c.expected) << c.name;
}

// One vote out of two photos would be enough for New Year, so "city" proves that the odd photo
// cast none. This differs from a photo with no scores or empty scores text, which still votes by
// its date.
TEST(GetEventCategory, BadScoresOrDatesCastNoVote) {
  const struct {
    const char* name;
    GroupingPhoto odd;
  } cases[] = {
      {"scores text that is not JSON", photo(1, {"2023-12-31T10:00:00", "{broken"})},
      {"scores that are a list", photo(1, {"2023-12-31T10:00:00", "[0.1, 0.2]"})},
      {"score that is text", photo(1, {"2023-12-31T10:00:00", R"({"new_year": "yes"})"})},
      {"date that does not read", photo(1, {"2023-12-31 late", labels({{"new_year", 0.9}})})},
  };
  for (const auto& c : cases) {
    // With the odd photo's vote lost, the group falls back to its scene.
    EXPECT_EQ(get_event_category({c.odd, photo(2, {"2023-07-15T10:00:00", top("city")})}), "city")
        << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
