// A labelled year of photos, as a camera and a phone leave them: real JPEG files whose
// capture times, offsets and positions exiftool writes, scanned and grouped through the
// service with trips on. Home is Zagreb, photographed on many weekends; three trips
// (Split in July; Lisbon in September, an hour west, with a camera left on home time;
// Vienna over New Year with a day without GPS); a day out 60 km away; an overnight
// party at home. Every trip must come out as one event of its own, and no home photo
// may be joined into one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <vips/vips8>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "imaging/image_io.h"
#include "places/geocoder.h"

namespace nimbrel::testing {
namespace {

struct Shot {
  std::string label;        // what the photo belongs to: "trip:Split", "home:2023-03-04", ...
  std::string taken;        // EXIF form, "2023:07:14 09:00:00"
  std::string offset;       // OffsetTimeOriginal, or "" for none
  double lat = 0, lon = 0;  // 0, 0: no GPS
};

constexpr double ZAGREB[] = {45.81444, 15.97798};
constexpr double SPLIT[] = {43.50891, 16.43915};
constexpr double LISBON[] = {38.72509, -9.1498};
constexpr double VIENNA[] = {48.20849, 16.37208};
constexpr double VARAZDIN[] = {46.30444, 16.33778};  // 57 km from Zagreb

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::vector<Shot> labelled_year() {
  std::vector<Shot> shots;
  auto add = [&](std::string label, std::string taken, std::string offset, const double* at,
                 double jitter = 0) {
    shots.push_back({std::move(label), std::move(taken), std::move(offset),
                     at ? at[0] + jitter : 0.0, at ? at[1] - jitter : 0.0});
  };
  // Weekends at home, March to June and October to November: two or three photos on
  // each day, a few hundred metres apart.
  for (const auto& [month, days] :
       std::vector<std::pair<int, std::vector<int>>>{{3, {4, 5, 11, 18, 25}},
                                                     {4, {1, 2, 15, 22}},
                                                     {5, {6, 13, 20, 27}},
                                                     {6, {3, 17, 24}},
                                                     {10, {7, 14, 21}},
                                                     {11, {4, 11, 18}}}) {
    for (const int day : days) {
      const std::string date = "2023:" + two(month) + ":" + two(day);
      const std::string label = "home:" + date;
      add(label, date + " 10:00:00", "", ZAGREB, 0.001);
      add(label, date + " 11:30:00", "", ZAGREB, -0.002);
      if (day % 2 == 0) add(label, date + " 13:15:00", "", ZAGREB, 0.003);
    }
  }
  // A party at home through the night: one event by the time gaps alone, over two days.
  for (const char* t :
       {"2023:06:10 21:00:00", "2023:06:10 23:00:00", "2023:06:11 01:00:00", "2023:06:11 03:00:00"})
    add("home:party", t, "", ZAGREB, 0.0005);
  // A day out, 57 km away: away, but a day on its own is no trip.
  add("day:Varazdin", "2023:05:01 11:00:00", "", VARAZDIN, 0.0005);
  add("day:Varazdin", "2023:05:01 14:00:00", "", VARAZDIN, -0.0005);
  // Five days in Split, morning, noon and evening: every night cuts it.
  for (int day = 14; day <= 18; ++day) {
    const std::string date = "2023:07:" + two(day);
    add("trip:Split", date + " 09:00:00", "", SPLIT, 0.0005);
    add("trip:Split", date + " 13:00:00", "", SPLIT, -0.0005);
    add("trip:Split", date + " 18:00:00", "", SPLIT, 0.0008);
  }
  // Lisbon, an hour west of home. The phone writes local time and its position; the
  // camera stayed on home time and says so in its offset tag.
  for (int day = 9; day <= 12; ++day) {
    const std::string date = "2023:09:" + two(day);
    add("trip:Lisbon", date + " 10:00:00", "", LISBON, 0.0005);
    add("trip:Lisbon", date + " 16:30:00", "+02:00", nullptr);  // 14:30 in Lisbon
    add("trip:Lisbon", date + " 15:30:00", "", LISBON, -0.0005);
  }
  // Vienna over New Year; on New Year's Eve the phone had no GPS.
  for (const char* date : {"2023:12:29", "2023:12:30", "2023:12:31", "2024:01:01", "2024:01:02"}) {
    const bool no_gps = std::string(date) == "2023:12:31";
    add("trip:Vienna", std::string(date) + " 11:00:00", "+01:00", no_gps ? nullptr : VIENNA,
        0.0005);
    add("trip:Vienna", std::string(date) + " 15:00:00", "+01:00", no_gps ? nullptr : VIENNA,
        -0.0005);
  }
  add("trip:Vienna", "2023:12:31 23:55:00", "+01:00", nullptr);
  return shots;
}

void write_jpeg(const std::filesystem::path& p, int index) {
  init_vips();
  // Each picture differs, so that none is another's duplicate.
  vips::VImage img = vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3)) +
                     std::vector<double>{double(index * 7 % 256), double(index * 13 % 256),
                                         double(index * 29 % 256)};
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

// Writes the tags of every photo with one exiftool process.
bool tag_with_exiftool(const std::vector<std::filesystem::path>& files,
                       const std::vector<Shot>& shots, const std::filesystem::path& args_file) {
  std::ofstream args(args_file);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Shot& s = shots[i];
    args << "-overwrite_original\n-DateTimeOriginal=" << s.taken << "\n";
    if (!s.offset.empty()) args << "-OffsetTimeOriginal=" << s.offset << "\n";
    if (s.lat != 0 || s.lon != 0) {
      args << "-GPSLatitude=" << std::abs(s.lat) << "\n-GPSLatitudeRef=" << (s.lat < 0 ? "S" : "N")
           << "\n-GPSLongitude=" << std::abs(s.lon)
           << "\n-GPSLongitudeRef=" << (s.lon < 0 ? "W" : "E") << "\n";
    }
    args << files[i].string() << "\n";
    if (i + 1 < files.size()) args << "-execute\n";
  }
  args.close();
  const std::string command = "exiftool -q -@ '" + args_file.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class TripsLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "exiftool is not installed (run scripts/setup)";
    if (!RG_AVAILABLE)
      GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
    shots = labelled_year();
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      files.push_back(photos.path() / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
      write_jpeg(files.back(), static_cast<int>(i));
      // The catalogue keeps each path with every link resolved.
      label_of[std::filesystem::canonical(files.back()).string()] = shots[i].label;
    }
    ASSERT_TRUE(tag_with_exiftool(files, shots, photos.path() / "tags.args"));
    std::filesystem::remove(photos.path() / "tags.args");

    auto r = request(server.port(), "POST", "/api/scan/start",
                     json_dumps(Json{{"folder_path", photos.path().string()}}));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto id = json_parse(r.body)["session_id"].get<std::int64_t>();
    r = request(server.port(), "GET", "/api/scan/progress/" + std::to_string(id));
    ASSERT_EQ(json_parse(data_lines(r.body).back())["status"], "done") << r.body;
  }

  // event id -> the labels of its photos (one entry per photo)
  std::map<std::int64_t, std::multiset<std::string>> events_by_label() {
    std::map<std::int64_t, std::multiset<std::string>> out;
    const Rows rows = server.catalogue().run_blocking(
        [](Connection& c) { return c.query("SELECT path, event_id FROM photos"); });
    for (const Row& row : rows)
      out[row.at("event_id").get<std::int64_t>()].insert(label_of.at(row.at("path")));
    return out;
  }

  Rows events() {
    return server.catalogue().run_blocking([](Connection& c) {
      return c.query("SELECT id, name, category, start_date, end_date FROM events ORDER BY id");
    });
  }

  TestServer server;
  TempDir photos;
  std::vector<Shot> shots;
  std::map<std::string, std::string> label_of;  // path -> label
};

TEST_F(TripsLibrary, TimesCarryTheCamerasOffsetOrThePositionsZone) {
  const Rows sources = server.catalogue().run_blocking([](Connection& c) {
    return c.query(
        "SELECT utc_offset_source AS source, utc_offset_minutes AS minutes, COUNT(*) AS n FROM "
        "photos GROUP BY 1, 2 ORDER BY 1, 2");
  });
  // Vienna's photos and the camera in Lisbon carry their own offsets; the rest get the
  // zone of their position on their date, summer time included.
  EXPECT_EQ(json_dumps(Json(sources)), R"([{"source": "exif", "minutes": 60, "n": 11}, )"
                                       R"({"source": "exif", "minutes": 120, "n": 4}, )"
                                       R"({"source": "gps", "minutes": 60, "n": 28}, )"
                                       R"({"source": "gps", "minutes": 120, "n": 55}])");
}

TEST_F(TripsLibrary, EveryTripIsOneEventAndNoHomeDayJoinsOne) {
  // The plain grouping cuts the trips at every night.
  auto r = request(server.port(), "GET", "/api/events/group");
  ASSERT_EQ(json_parse(data_lines(r.body).back())["status"], "done");
  std::size_t split_events = 0;
  for (const auto& [event, labels] : events_by_label())
    split_events += labels.count("trip:Split") > 0 ? 1 : 0;
  EXPECT_EQ(split_events, 5u);

  r = request(server.port(), "GET", "/api/events/group?trips=1");
  const Json done = json_parse(data_lines(r.body).back());
  ASSERT_EQ(done["status"], "done") << r.body;
  EXPECT_EQ(done["trips"], 3);
  EXPECT_EQ(done["home"]["source"], "inferred");

  std::map<std::int64_t, Row> by_id;
  for (const Row& e : events()) by_id[e.at("id").get<std::int64_t>()] = e;
  std::map<std::string, std::int64_t> event_of_trip;
  std::size_t trips_whole = 0, home_photos_in_trips = 0, mixed_home_events = 0;
  for (const auto& [event, labels] : events_by_label()) {
    const std::set<std::string> kinds(labels.begin(), labels.end());
    for (const std::string& label : kinds) {
      if (label.rfind("trip:", 0) == 0) event_of_trip[label] = event;
    }
    if (kinds.size() == 1 && kinds.begin()->rfind("trip:", 0) == 0) {
      const std::string& trip = *kinds.begin();
      const auto all = static_cast<std::size_t>(std::count_if(
          shots.begin(), shots.end(), [&](const Shot& s) { return s.label == trip; }));
      if (labels.size() == all) ++trips_whole;
    }
    for (const std::string& label : kinds) {
      if (label.rfind("home:", 0) != 0) continue;
      if (kinds.size() > 1) ++mixed_home_events;
      if (by_id[event].at("category") == "travel") home_photos_in_trips += labels.count(label);
    }
  }
  std::printf(
      "[labelled library] trips found as one event each: %zu of 3; home photos in "
      "trips: %zu; home events mixed with others: %zu\n",
      trips_whole, home_photos_in_trips, mixed_home_events);
  EXPECT_EQ(trips_whole, 3u);
  EXPECT_EQ(home_photos_in_trips, 0u);
  EXPECT_EQ(mixed_home_events, 0u);

  const Row& split = by_id[event_of_trip["trip:Split"]];
  EXPECT_EQ(split.at("name"), "2023_07_14_Split");
  EXPECT_EQ(split.at("category"), "travel");
  const Row& lisbon = by_id[event_of_trip["trip:Lisbon"]];
  EXPECT_EQ(lisbon.at("name"), "2023_09_09_Lisbon");
  EXPECT_EQ(lisbon.at("category"), "travel");
  const Row& vienna = by_id[event_of_trip["trip:Vienna"]];
  // Named after the nearest listed place to most of its photos: in central Vienna that
  // is its first district.
  EXPECT_EQ(vienna.at("name"), "2023_12_29_Innere_Stadt");
  EXPECT_EQ(vienna.at("category"), "new_year");
  EXPECT_EQ(vienna.at("end_date"), "2024-01-02T15:00:00");

  // The plan files the whole of the New Year trip under the year it started.
  r = request(server.port(), "POST", "/api/plan/generate",
              json_dumps(Json{{"output_path", "/out"}, {"options", Json::object()}}));
  const Json plan = json_parse(data_lines(r.body).back())["plan"];
  std::size_t vienna_entries = 0;
  for (const auto& [source, destination] : plan.items()) {
    if (label_of.count(source) == 0 || label_of.at(source) != "trip:Vienna") continue;
    ++vienna_entries;
    EXPECT_EQ(destination.get<std::string>().rfind("/out/2023/2023_12_29_Innere_Stadt/", 0), 0u)
        << destination;
  }
  EXPECT_EQ(vienna_entries, 11u);
}

}  // namespace
}  // namespace nimbrel::testing
