// Google Takeout's JSON sidecars: their names, what is read from them, and how a photo
// without a capture time of its own takes theirs when the scanner reads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "image_fixtures.h"
#include "scanner/photo_reader.h"
#include "scanner/takeout_sidecar.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::ExifBuilder;
using test::TempDir;
using test::write_file;

// 2021-06-01T08:15:30Z: 10:15:30 in Zagreb, summer time.
constexpr const char* ZAGREB_JSON = R"({
  "title": "IMG.jpg",
  "photoTakenTime": {"timestamp": "1622535330", "formatted": "1 Jun 2021, 08:15:30 UTC"},
  "geoData": {"latitude": 45.815, "longitude": 15.9819, "altitude": 120.0},
  "geoDataExif": {"latitude": 0.0, "longitude": 0.0, "altitude": 0.0}
})";

// The name before ".json" is cut to 46 characters, which with the five of ".json" makes 51. The
// long case is 40 characters with ".jpg", so six of ".supplemental-metadata" are left, giving
// ".suppl". Whole lists are compared, so the order counts too, and a name both styles share must
// be listed once.
TEST(TakeoutNames, AreBothStylesCutTo51Characters) {
  const struct {
    const char* photo;
    std::vector<std::string> names;
  } cases[] = {
      {"IMG_0001.jpg", {"IMG_0001.jpg.supplemental-metadata.json", "IMG_0001.jpg.json"}},
      {"IMG_20210601_101530_with_a_long_name.jpg",
       {"IMG_20210601_101530_with_a_long_name.jpg.suppl.json",
        "IMG_20210601_101530_with_a_long_name.jpg.json"}},
      // From 46 characters on, both styles are cut to the same name.
      {"Screenshot_2021-06-01-10-15-30-123_com.example.messages.png",
       {"Screenshot_2021-06-01-10-15-30-123_com.example.json"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takeout_json_names(c.photo), c.names) << c.photo;
    for (const auto& name : takeout_json_names(c.photo)) EXPECT_LE(name.size(), 51u);
  }
}

// A position that can't be used doesn't spoil the time. A latitude given as text, or one of 95
// degrees, drops both coordinates together, while the timestamp beside it is still returned.
TEST(TakeoutJson, ReadsTheTimeAndTheFirstRealPosition) {
  const struct {
    const char* text;
    std::int64_t utc;
    std::optional<double> lat, lon;
  } cases[] = {
      {ZAGREB_JSON, 1622535330, 45.815, 15.9819},
      // A number instead of text; geoData 0, 0 means none, geoDataExif then serves.
      {R"({"photoTakenTime": {"timestamp": 1579089600},
           "geoData": {"latitude": 0.0, "longitude": 0.0},
           "geoDataExif": {"latitude": 48.2082, "longitude": 16.3738}})",
       1579089600, 48.2082, 16.3738},
      {R"({"photoTakenTime": {"timestamp": "1579089600"},
           "geoData": {"latitude": 0.0, "longitude": 0.0}})",
       1579089600, std::nullopt, std::nullopt},
      {R"({"photoTakenTime": {"timestamp": "1579089600"},
           "geoData": {"latitude": "45.8", "longitude": 15.9}})",
       1579089600, std::nullopt, std::nullopt},
      {R"({"photoTakenTime": {"timestamp": "1579089600"},
           "geoData": {"latitude": 95.0, "longitude": 15.9}})",
       1579089600, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const TakeoutFacts facts = parse_takeout_json(c.text);
    EXPECT_EQ(facts.taken_utc, c.utc) << c.text;
    // Exact comparison of doubles works here because the JSON and the expected value hold the same
    // decimal number, and nothing should be calculated in between.
    EXPECT_EQ(facts.gps_lat, c.lat) << c.text;
    EXPECT_EQ(facts.gps_lon, c.lon) << c.text;
  }
}

// Broken JSON and well-formed JSON without a usable time must end in the same exception type, as
// any other type fails the test. A timestamp of "0" counts as no time. 999999999999999 fits in 64
// bits but lies over thirty million years ahead, so it has to be refused for its range and not for
// its form.
TEST(TakeoutJson, RefusesTextsWithoutAUsableTime) {
  const char* cases[] = {
      R"({"photoTakenTime": {"timestamp": "1622535330")",
      R"([1, 2, 3])",
      R"({"creationTime": {"timestamp": "1622535330"}})",
      R"({"photoTakenTime": "1622535330"})",
      R"({"photoTakenTime": {"timestamp": "0"}})",
      R"({"photoTakenTime": {"timestamp": "16225x5330"}})",
      R"({"photoTakenTime": {"timestamp": ""}})",
      R"({"photoTakenTime": {"timestamp": "999999999999999"}})",
      R"({"photoTakenTime": {"timestamp": null}})",
      "",
  };
  for (const char* text : cases) {
    EXPECT_THROW(parse_takeout_json(text), std::invalid_argument) << text;
  }
}

// Tests write a photo and its sidecar side by side into dir_ and then read the photo by name.
// GoogleTest builds a new fixture for each test, so a sidecar from one can't be picked up in
// another.
class TakeoutTime : public ::testing::Test {
 protected:
  // Reads the photo as the scan does; `log` gets what it printed.
  ScannedPhoto read(const std::string& name, std::string& log) {
    ::testing::internal::CaptureStdout();
    // The capture ends straight after the read, because GoogleTest allows one stdout capture at a
    // time and the next call to read() starts another.
    const FileReading reading = read_single_file((dir_ / name).string());
    log = ::testing::internal::GetCapturedStdout();
    // A fatal ASSERT can't be used in a function that returns a value. The check is therefore
    // non-fatal, and the empty ScannedPhoto below spares the caller an empty optional.
    EXPECT_TRUE(reading.photo) << log;
    return reading.photo.value_or(ScannedPhoto{});
  }

  TempDir dir_;
  // These bytes must carry no capture time or position of their own, since the tests put what they
  // need into an added EXIF segment or a sidecar.
  const std::string plain_ = test::jpeg_bytes(test::textured_rgb(48, 32, 4));
};

// The sidecar holds a UTC instant, and its position gives the zone that turns it into local time.
// For Zagreb, 08:15:30 plus 120 minutes is 10:15:30. For Vienna, 1579089600 is 12:00:00 UTC on 15
// January 2020, and 60 minutes more give 13:00:00.
TEST_F(TakeoutTime, APhotoWithoutItsOwnTimeTakesTheSidecars) {
  const std::string long_name = "IMG_20210601_101530_with_a_long_name.jpg";
  const struct {
    std::string photo;
    std::string sidecar;
    std::string json;
    const char* taken_at;
    int offset;
    const char* source;
    std::optional<double> lat;
  } cases[] = {
      {"a.jpg", "a.jpg.supplemental-metadata.json", ZAGREB_JSON, "2021-06-01T10:15:30", 120,
       "takeout", 45.815},
      {"b.jpg", "b.jpg.json", ZAGREB_JSON, "2021-06-01T10:15:30", 120, "takeout", 45.815},
      {long_name, "IMG_20210601_101530_with_a_long_name.jpg.suppl.json", ZAGREB_JSON,
       "2021-06-01T10:15:30", 120, "takeout", 45.815},
      // No place anywhere: the instant is kept in UTC and says so.
      {"c.jpg", "c.jpg.json",
       R"({"photoTakenTime": {"timestamp": "1622535330"},
           "geoData": {"latitude": 0.0, "longitude": 0.0}})",
       "2021-06-01T08:15:30", 0, "takeout_utc", std::nullopt},
      // January in Vienna, from geoDataExif: winter time.
      {"d.jpg", "d.jpg.json",
       R"({"photoTakenTime": {"timestamp": 1579089600},
           "geoData": {"latitude": 0.0, "longitude": 0.0},
           "geoDataExif": {"latitude": 48.2082, "longitude": 16.3738}})",
       "2020-01-15T13:00:00", 60, "takeout", 48.2082},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    write_file(dir_ / c.photo, plain_);
    write_file(dir_ / c.sidecar, c.json);
    std::string log;
    const ScannedPhoto photo = read(c.photo, log);
    // Using a sidecar is silent; a line is printed when one is refused, as the last test of this
    // fixture checks.
    EXPECT_EQ(log, "");
    EXPECT_EQ(photo.exif.taken_at, c.taken_at);
    EXPECT_EQ(photo.exif.utc_offset_minutes, c.offset);
    EXPECT_EQ(photo.exif.utc_offset_source, c.source);
    EXPECT_EQ(photo.exif.gps_lat.has_value(), c.lat.has_value());
    if (c.lat) {
      EXPECT_NEAR(*photo.exif.gps_lat, *c.lat, 1e-9);
    }
  }
}

TEST_F(TakeoutTime, TheFilesOwnTimeAndPlaceWin) {
  using B = ExifBuilder;
  // EXIF time: the sidecar is not used at all.
  write_file(
      dir_ / "timed.jpg",
      test::with_exif_segment(plain_, B().ascii(B::exif, 0x9003, "2019:08:14 10:05:00").build()));
  write_file(dir_ / "timed.jpg.json", ZAGREB_JSON);
  std::string log;
  const ScannedPhoto timed = read("timed.jpg", log);
  EXPECT_EQ(timed.exif.taken_at, "2019-08-14T10:05:00");
  // This photo has neither an offset nor a position, so the test just rules out the sidecar as the
  // source.
  EXPECT_NE(timed.exif.utc_offset_source, "takeout");
  // The sidecar does hold a position, but a photo with its own time must not take even that from
  // it.
  EXPECT_FALSE(timed.exif.gps_lat);

  // EXIF position (Lisbon) without a time: the time comes from the sidecar, the place
  // and so the zone stay the photo's own.
  write_file(dir_ / "placed.jpg",
             test::with_exif_segment(plain_, B().ascii(B::gps, 1, "N")
                                                 .rationals(B::gps, 2, {{38, 1}, {43, 1}, {0, 1}})
                                                 .ascii(B::gps, 3, "W")
                                                 .rationals(B::gps, 4, {{9, 1}, {8, 1}, {0, 1}})
                                                 .build()));
  write_file(dir_ / "placed.jpg.json", ZAGREB_JSON);
  const ScannedPhoto placed = read("placed.jpg", log);
  // The expected time shows whose place was used: 08:15:30 UTC is 09:15:30 in Lisbon's summer
  // time, whereas the sidecar's Zagreb position would give 10:15:30.
  EXPECT_EQ(placed.exif.taken_at, "2021-06-01T09:15:30");
  EXPECT_EQ(placed.exif.utc_offset_minutes, 60);
  EXPECT_EQ(placed.exif.utc_offset_source, "takeout");
  ASSERT_TRUE(placed.exif.gps_lat);
  // 38 degrees and 43 minutes are 38 + 43/60 = 38.7166667; the tolerance covers the rounding of
  // that literal.
  EXPECT_NEAR(*placed.exif.gps_lat, 38.7166667, 1e-6);
}

// The three sidecars fail in different ways: JSON cut before its closing braces, valid JSON
// without photoTakenTime, and 2 << 20 = 2,097,152 blanks with no value among them.
TEST_F(TakeoutTime, AnUnusableSidecarIsLoggedAndChangesNothing) {
  const struct {
    const char* photo;
    const char* sidecar;
    std::string json;
  } cases[] = {
      {"a.jpg", "a.jpg.json", R"({"photoTakenTime": {"timestamp": "1622535330")"},
      {"b.jpg", "b.jpg.supplemental-metadata.json", R"({"title": "b.jpg"})"},
      {"c.jpg", "c.jpg.json", std::string(2 << 20, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    write_file(dir_ / c.photo, plain_);
    write_file(dir_ / c.sidecar, c.json);
    std::string log;
    const ScannedPhoto photo = read(c.photo, log);
    EXPECT_EQ(photo.filename, c.photo) << "the photo is catalogued all the same";
    EXPECT_FALSE(photo.exif.taken_at);
    EXPECT_FALSE(photo.exif.utc_offset_source);
    // Searching backwards from position 0 can match at the very start alone, so this is a "starts
    // with" test. The reason after the colon is left open.
    EXPECT_EQ(log.rfind("[Scanner] Takeout JSON " + std::string(c.sidecar) + " ignored: ", 0), 0u)
        << log;
    // One newline means one log line per refused sidecar, so the reason itself may not contain a
    // line break.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(test::read_file(dir_ / c.sidecar), c.json) << "the sidecar is left as it was";
  }
}

}  // namespace
}  // namespace nimbrel
