// The grouping job with trips on, end to end on a real catalogue file and the real
// offline geocoder: a trip becomes one event named after its town, home days stay as
// they were, and the plain grouping is untouched by any of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "database/catalogue.h"
#include "database/trips_store.h"
#include "event_engine/grouping_job.h"
#include "places/geocoder.h"
#include "test_photos.h"

namespace nimbrel {
namespace {

using testing::PhotoSpec;
using testing::top;

class Sink : public EventSink {
 public:
  Task<> emit(const Json& event) override {
    events.push_back(event);
    co_return;
  }
  std::vector<Json> events;
};

constexpr double ZAGREB_LAT = 45.815, ZAGREB_LON = 15.982;
constexpr double SPLIT_LAT = 43.508, SPLIT_LON = 16.440;

class TripsJob : public ::testing::Test {
 protected:
  TripsJob() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbrel_trips_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    catalogue_ = std::make_unique<Catalogue>(dir_ / "nimbrel.db", sqlite_pool_);
    catalogue_->init_db();
  }
  ~TripsJob() override {
    sqlite_pool_.join();
    workers_.join();
    std::filesystem::remove_all(dir_);
  }

  void add(const std::string& taken_at, double lat, double lon, const char* scene = "city") {
    const std::string path = "/lib/" + std::to_string(++photos_) + ".jpg";
    catalogue_->run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, gps_lat, gps_lon, clip_labels) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {path, std::filesystem::path(path).filename().string(), taken_at, lat, lon, top(scene)});
    });
  }

  // Weekends at home through the spring, two photos a day hours apart: more days than
  // any place of the trip has.
  void home_weekends() {
    for (const char* date : {"2023-03-04", "2023-03-11", "2023-03-18", "2023-03-25", "2023-04-01",
                             "2023-04-08", "2023-04-15", "2023-04-22"}) {
      add(std::string(date) + "T10:00:00", ZAGREB_LAT, ZAGREB_LON, "family");
      add(std::string(date) + "T12:00:00", ZAGREB_LAT + 0.003, ZAGREB_LON, "family");
    }
  }

  // Five days in Split, a morning and an evening photo each: the nights cut it apart.
  void split_trip() {
    for (int day = 14; day <= 18; ++day) {
      const std::string date = "2023-07-" + std::to_string(day);
      add(date + "T09:00:00", SPLIT_LAT, SPLIT_LON, "beach");
      add(date + "T14:00:00", SPLIT_LAT + 0.01, SPLIT_LON, "city");
    }
  }

  Json run(bool trips) {
    GroupingOptions options;
    options.trips = trips;
    options.name_place = [](double lat, double lon) { return get_city_name(lat, lon); };
    Sink sink;
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, run_event_grouping(sink, *catalogue_, workers_, options),
                   [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return sink.events.back();
  }

  Rows events() {
    return catalogue_->run_blocking([](Connection& c) {
      return c.query(
          "SELECT name, category, start_date, end_date, photo_count FROM events ORDER BY "
          "start_date");
    });
  }

  std::filesystem::path dir_;
  asio::thread_pool sqlite_pool_{1};
  asio::thread_pool workers_{1};
  std::unique_ptr<Catalogue> catalogue_;
  int photos_ = 0;
};

TEST_F(TripsJob, AFiveDayTripIsOneEventNamedAfterItsTown) {
  if (!RG_AVAILABLE)
    GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
  home_weekends();
  split_trip();

  // Without trips, the nights cut the journey into days.
  run(false);
  EXPECT_EQ(events().size(), 8u + 5u);

  const Json done = run(true);
  const Rows rows = events();
  ASSERT_EQ(rows.size(), 8u + 1u);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(rows[k].at("photo_count"), 2) << "home days stay as they were";
    EXPECT_EQ(rows[k].at("category"), "family");
  }
  EXPECT_EQ(rows[8].at("name"), "2023_07_14_Split");
  EXPECT_EQ(rows[8].at("category"), "travel");
  EXPECT_EQ(rows[8].at("start_date"), "2023-07-14T09:00:00");
  EXPECT_EQ(rows[8].at("end_date"), "2023-07-18T14:00:00");
  EXPECT_EQ(rows[8].at("photo_count"), 10);
  EXPECT_EQ(done.at("trips"), 1);
  EXPECT_EQ(done.at("home").at("source"), "inferred");
  EXPECT_NEAR(done.at("home").at("lat").get<double>(), ZAGREB_LAT, 0.01);
}

TEST_F(TripsJob, TheUsersHomeTurnsTheTablesAndTheHolidayVoteStillCounts) {
  if (!RG_AVAILABLE)
    GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
  home_weekends();
  split_trip();
  // New Year in Split: every photo falls in the holiday's window.
  add("2023-12-30T20:00:00", SPLIT_LAT, SPLIT_LON);
  add("2023-12-31T23:30:00", SPLIT_LAT, SPLIT_LON);
  add("2024-01-01T14:00:00", SPLIT_LAT, SPLIT_LON);

  run(true);
  Rows rows = events();
  ASSERT_EQ(rows.size(), 8u + 2u);
  EXPECT_EQ(rows[9].at("name"), "2023_12_30_Split");
  EXPECT_EQ(rows[9].at("category"), "new_year");
  EXPECT_EQ(rows[9].at("end_date"), "2024-01-01T14:00:00");

  // From Split, the weekends in Zagreb are away, but a week apart: each stays a day
  // out of its own, and nothing is a trip.
  asio::io_context loop;
  asio::co_spawn(loop, set_home_place(*catalogue_, GeoPoint{SPLIT_LAT, SPLIT_LON}), asio::detached);
  loop.run();
  const Json done = run(true);
  EXPECT_EQ(done.at("home").at("source"), "user");
  rows = events();
  EXPECT_EQ(rows.size(), 8u + 5u + 3u);
  EXPECT_EQ(done.at("trips"), 0);
}

TEST_F(TripsJob, WithoutTripsTheDoneEventIsThePlainOne) {
  home_weekends();
  const Json done = run(false);
  EXPECT_FALSE(done.contains("trips"));
  EXPECT_FALSE(done.contains("home"));
}

}  // namespace
}  // namespace nimbrel
