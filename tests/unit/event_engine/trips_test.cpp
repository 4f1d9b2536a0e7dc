// Trips: the home, the away verdicts, the joining of away events and the names, on
// photos as the grouping reads them.
#include "event_engine/trips.h"

#include <gtest/gtest.h>

#include <cmath>

#include "event_engine/clustering.h"
#include "test_photos.h"

namespace nimbrel {
namespace {

using testing::photo;
using testing::PhotoSpec;

constexpr double HOME_LAT = 45.815, HOME_LON = 15.982;  // Zagreb
constexpr double SPLIT_LAT = 43.508, SPLIT_LON = 16.440;
// Length of one degree along a meridian on a sphere of radius 6371 km, about 111.19 km.
constexpr double KM_PER_DEGREE = 6371.0 * 3.14159265358979323846 / 180.0;

// A place `km` due north of home.
PhotoSpec north(const char* taken_at, double km) {
  // Only the latitude moves, so no correction for the narrowing of longitude is needed: 50.1 km is
  // about 0.4506 degrees, which gives latitude 46.2656.
  return {taken_at, std::nullopt, HOME_LAT + km / KM_PER_DEGREE, HOME_LON};
}
PhotoSpec at_home(const char* taken_at) { return {taken_at, std::nullopt, HOME_LAT, HOME_LON}; }
PhotoSpec in_split(const char* taken_at) { return {taken_at, std::nullopt, SPLIT_LAT, SPLIT_LON}; }
// Has a date but no position: the latitude and longitude stay empty, which is different from a
// position of 0, 0.
PhotoSpec nowhere(const char* taken_at) { return {taken_at}; }

// Photos numbered from 0 in the order given, and their facts.
struct Library {
  // Ids equal positions in the list, so the index groups in the tests can be read as photo ids.
  // The facts are read once, here; a test that edits a photo afterwards has to read them again.
  explicit Library(std::initializer_list<PhotoSpec> specs) {
    int id = 0;
    for (const auto& spec : specs) photos.push_back(photo(id++, spec));
    facts = read_photo_facts(photos);
  }
  std::vector<GroupingPhoto> photos;
  std::vector<PhotoFacts> facts;
};

// Passed to the verdict and joining tests directly, so that they do not depend on what infer_home
// finds.
const GeoPoint HOME{HOME_LAT, HOME_LON};

// By photos Split would win 5 to 3; by days home wins 3 to 2. Counting the undated Split photo as
// a day of its own would make it a 3 to 3 tie.
TEST(Home, IsTheCellWithTheMostDaysNotTheMostPhotos) {
  Library lib({
      // A hotel photographed a lot on two days...
      in_split("2023-07-14T10:00:00"),
      in_split("2023-07-14T10:05:00"),
      in_split("2023-07-14T10:10:00"),
      in_split("2023-07-15T10:00:00"),
      in_split("2023-07-15T10:05:00"),
      // ...and home, a photo on each of three days, a couple of hundred metres apart.
      at_home("2023-03-01T10:00:00"),
      {"2023-04-01T10:00:00", std::nullopt, HOME_LAT + 0.002, HOME_LON},
      at_home("2023-05-01T10:00:00"),
      // Positions without a date count no day.
      {std::nullopt, std::nullopt, SPLIT_LAT, SPLIT_LON},
  });
  const auto home = infer_home(lib.facts);
  ASSERT_TRUE(home);
  // The home photos lie up to about 220 m apart, so the test accepts a point anywhere among them,
  // while Split, more than 250 km away, stays far outside the tolerance.
  EXPECT_LT(haversine_km(home->lat, home->lon, HOME_LAT, HOME_LON), 0.5);

  // With no located photo there is no cell to choose, and the result is empty rather than some
  // default place.
  Library unlocated({nowhere("2023-03-01T10:00:00")});
  EXPECT_FALSE(infer_home(unlocated.facts));
}

TEST(Away, HalfOfTheLocatedPhotosBeyondFiftyKilometres) {
  Library lib({
      north("2023-03-01T10:00:00", 49.9),   // 0: just inside
      north("2023-03-02T10:00:00", 50.1),   // 1: just beyond
      north("2023-03-03T10:00:00", 120.0),  // 2-3: half away
      at_home("2023-03-03T11:00:00"),
      north("2023-03-04T10:00:00", 120.0),  // 4-6: a third away
      at_home("2023-03-04T11:00:00"),
      at_home("2023-03-04T12:00:00"),
      north("2023-03-05T10:00:00", 120.0),  // 7-8: unlocated photos do not count
      nowhere("2023-03-05T11:00:00"),
  });
  // One verdict comes back per group, in group order. Exactly half is enough: {2, 3} has 1 of 2
  // away and counts, {4, 5, 6} has 1 of 3 and does not. In {7, 8} the share is taken over the one
  // located photo.
  const IndexGroups groups = {{0}, {1}, {2, 3}, {4, 5, 6}, {7, 8}};
  EXPECT_EQ(away_events(lib.facts, groups, HOME),
            (std::vector<bool>{false, true, true, false, true}));
}

// An event without positions has no share of its own to judge by, so it counts as at home unless
// the events on both sides speak for away. A day's distance on each side is near enough; the five
// days from 10 to 15 July are not.
TEST(Away, AnUnlocatedEventTakesItsNeighboursVerdictOnlyWhenBothAreNearAndAway) {
  const struct {
    const char* what;
    std::vector<PhotoSpec> photos;  // one photo per event, the middle one unlocated
    bool middle_away;
  } cases[] = {
      {"between two days away",
       {in_split("2023-07-14T10:00:00"), nowhere("2023-07-15T10:00:00"),
        in_split("2023-07-16T10:00:00")},
       true},
      {"home after it",
       {in_split("2023-07-14T10:00:00"), nowhere("2023-07-15T10:00:00"),
        at_home("2023-07-16T10:00:00")},
       false},
      {"the day before is far back",
       {in_split("2023-07-10T10:00:00"), nowhere("2023-07-15T10:00:00"),
        in_split("2023-07-16T10:00:00")},
       false},
      {"nothing after it",
       {in_split("2023-07-14T10:00:00"), nowhere("2023-07-15T10:00:00")},
       false},
  };
  for (const auto& c : cases) {
    std::vector<GroupingPhoto> photos;
    IndexGroups groups;
    for (std::size_t i = 0; i < c.photos.size(); ++i) {
      photos.push_back(photo(static_cast<int>(i), c.photos[i]));
      // Each photo is an event of its own, so verdict 1 below belongs to the unlocated event, also
      // in the last case, where nothing follows it.
      groups.push_back({i});
    }
    EXPECT_EQ(away_events(read_photo_facts(photos), groups, HOME)[1], c.middle_away) << c.what;
  }
}

// Joining and being a trip are separate questions. Away events join across a short gap when no
// home photo lies between them, even one inside the next event that is itself away as a whole. A
// resulting group is a trip only if it is away and covers more than one calendar date: 20:00 to
// 01:00 is enough, while a single day out is not.
TEST(JoinTrips, AwayEventsLessThanTwoDaysApartBecomeOneTrip) {
  const struct {
    const char* what;
    std::vector<PhotoSpec> photos;
    IndexGroups events;
    IndexGroups expected;
    // Runs parallel to the expected groups, not to the input events: in the first case five events
    // become three groups and so have three flags.
    std::vector<bool> trips;
  } cases[] = {
      {"nights away",
       {at_home("2023-07-13T10:00:00"), in_split("2023-07-14T10:00:00"),
        in_split("2023-07-15T10:00:00"), in_split("2023-07-16T10:00:00"),
        at_home("2023-07-17T10:00:00")},
       {{0}, {1}, {2}, {3}, {4}},
       {{0}, {1, 2, 3}, {4}},
       {false, true, false}},
      {"47 hours apart",
       {in_split("2023-07-14T10:00:00"), in_split("2023-07-16T09:00:00")},
       {{0}, {1}},
       {{0, 1}},
       {true}},
      {"49 hours apart: two day trips",
       {in_split("2023-07-14T10:00:00"), in_split("2023-07-16T11:00:00")},
       {{0}, {1}},
       {{0}, {1}},
       {false, false}},
      {"a home event between",
       {in_split("2023-07-14T10:00:00"), at_home("2023-07-14T20:00:00"),
        in_split("2023-07-15T10:00:00")},
       {{0}, {1}, {2}},
       {{0}, {1}, {2}},
       {false, false, false}},
      {"a home photo opens the next event",
       {in_split("2023-07-14T10:00:00"), at_home("2023-07-15T08:00:00"),
        in_split("2023-07-15T14:00:00"), in_split("2023-07-15T15:00:00")},
       {{0}, {1, 2, 3}},
       {{0}, {1, 2, 3}},
       {false, false}},
      {"one event over two days",
       {in_split("2023-07-14T20:00:00"), in_split("2023-07-15T01:00:00")},
       {{0, 1}},
       {{0, 1}},
       {true}},
      {"home days never join",
       {at_home("2023-07-14T10:00:00"), at_home("2023-07-15T10:00:00")},
       {{0}, {1}},
       {{0}, {1}},
       {false, false}},
  };
  for (const auto& c : cases) {
    std::vector<GroupingPhoto> photos;
    for (std::size_t i = 0; i < c.photos.size(); ++i)
      photos.push_back(photo(static_cast<int>(i), c.photos[i]));
    // The photos built here carry no UTC offset, so the gaps, such as the 47 and 49 hours, are
    // differences of wall-clock times.
    const TripGrouping got = join_trips(read_photo_facts(photos), c.events, HOME, false);
    EXPECT_EQ(got.groups, c.expected) << c.what;
    EXPECT_EQ(got.is_trip, c.trips) << c.what;
  }
}

TEST(TripNames, DateAndMainPlace) {
  EXPECT_EQ(get_trip_name("2023-07-14T09:00:00", "Split"), "2023_07_14_Split");
  EXPECT_EQ(get_trip_name("2023-07-14T09:00:00", "Novi Sad"), "2023_07_14_Novi_Sad");
  // A start that is not in ISO form loses only its date part; the place is still named.
  EXPECT_EQ(get_trip_name("14.7.2023", "Split"), "Unknown_Date_Split");

  Library lib({
      in_split("2023-07-14T10:00:00"),
      at_home("2023-07-14T11:00:00"),
      in_split("2023-07-14T12:00:00"),
      nowhere("2023-07-14T13:00:00"),
  });
  // Stands in for the geocoder so that the test needs no place data: latitude 45 separates home at
  // 45.815 from Split at 43.508.
  const PlaceNamer by_latitude = [](double lat, double) -> std::optional<std::string> {
    return lat > 45 ? "Zagreb" : "Split";
  };
  // Each located photo counts for its place, so Split wins 2 to 1, and photo 3 has no position to
  // count. With no located photo, or with an empty namer, there is no main place.
  EXPECT_EQ(main_place(lib.facts, {0, 1, 2, 3}, by_latitude), "Split");
  EXPECT_EQ(main_place(lib.facts, {1, 3}, by_latitude), "Zagreb");
  EXPECT_FALSE(main_place(lib.facts, {3}, by_latitude));
  EXPECT_FALSE(main_place(lib.facts, {0}, PlaceNamer{}));
}

TEST(TripCategory, TravelUnlessTheDatesVoteForAHoliday) {
  Library summer({in_split("2023-07-14T10:00:00"), in_split("2023-07-15T10:00:00")});
  summer.photos[0].clip_labels = testing::top("beach");
  // The facts were read when the library was built, before the beach label was set, so they are
  // read again to match the photos.
  summer.facts = read_photo_facts(summer.photos);
  EXPECT_EQ(trip_category(summer.photos, summer.facts, {0, 1}), "travel");
  Library new_year({in_split("2023-12-31T22:00:00"), in_split("2024-01-01T10:00:00")});
  // These photos have no scene scores at all, so the two dates alone bring about the holiday
  // category.
  EXPECT_EQ(trip_category(new_year.photos, new_year.facts, {0, 1}), "new_year");
}

TEST(UtcOrder, PhotosFromTwoZonesSortAndSplitByTheirInstants) {
  // 10:00 at home (+02:00) is 08:00Z; 19:00 in Tokyo (+09:00) is 10:00Z, two hours later,
  // though its wall clock reads nine hours later.
  std::vector<GroupingPhoto> photos = {photo(0, {"2023-07-14T19:00:00"}),
                                       photo(1, {"2023-07-14T10:00:00"})};
  // Offsets are minutes east of UTC and are subtracted from the wall clock: 19:00 less 540 minutes
  // is 10:00Z.
  photos[0].utc_offset_minutes = 9 * 60;
  photos[1].utc_offset_minutes = 2 * 60;
  const auto facts = read_photo_facts(photos);
  ASSERT_TRUE(every_time_has_instant(facts));
  // Groups list their photos in time order, not index order, hence {1, 0}. The two hours between
  // the instants keep one event, while the nine hours between the wall clocks cut it in two.
  EXPECT_EQ(split_into_events(facts, true), (IndexGroups{{1, 0}}));
  EXPECT_EQ(split_into_events(facts, false), (IndexGroups{{1}, {0}}));

  // A flight west: the photo after landing reads earlier on its clock than the one
  // before take-off, and still comes after it.
  std::vector<GroupingPhoto> flight = {photo(0, {"2023-07-14T09:00:00"}),
                                       photo(1, {"2023-07-14T07:00:00"})};
  flight[0].utc_offset_minutes = 2 * 60;   // 07:00Z, at home
  flight[1].utc_offset_minutes = -4 * 60;  // 11:00Z, New York
  // The instants are four hours apart, which does not cut. Sorted by wall clock, photo 1 at 07:00
  // would come before photo 0 at 09:00.
  EXPECT_EQ(split_into_events(read_photo_facts(flight), true), (IndexGroups{{0, 1}}));

  // One photo without an offset, and instants would be mixed with wall-clock times.
  photos.push_back(photo(2, {"2023-07-14T12:00:00"}));
  // A single dated photo without an offset is enough to rule out ordering by instants for the
  // whole set, even though the other two have theirs.
  EXPECT_FALSE(every_time_has_instant(read_photo_facts(photos)));
}

}  // namespace
}  // namespace nimbrel
