// Videos read by the scanner: capture times by each of the containers' rules, places,
// and what a damaged video gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image_fixtures.h"
#include "scanner/folder_listing.h"
#include "scanner/photo_reader.h"
#include "scanner/video_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

fs::path media(const std::string& name) {
  return fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/media" / name;
}

// The live.mov case separates the file's own offset from the one its position would give. New
// York's clocks went forward at 02:00 on 10 March 2024, so at 14:30 the zone's rule says -240,
// while the expected -300 is what the file states.
TEST(VideoReader, TakesTimeAndPlaceByTheContainersRules) {
  const struct {
    const char* file;
    const char* taken_at;
    int offset;
    const char* source;
    std::optional<double> lat, lon;
  } cases[] = {
      // creation_time 08:00 UTC, filmed in Zagreb: summer time there.
      {"phone.mp4", "2024-05-01T10:00:00", 120, "gps", 45.8150, 15.9819},
      // Apple's own date and offset win over creation_time (19:30 UTC, the same instant).
      {"live.mov", "2024-03-10T14:30:00", -300, "quicktime", 40.7128, -74.0060},
      // No place: the instant stays in UTC and says so.
      {"nowhere.mkv", "2023-12-31T23:30:00", 0, "utc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const FileReading reading = read_single_file(media(c.file).string());
    const std::string log = ::testing::internal::GetCapturedStdout();
    // Fatal, because the next line dereferences the photo; the log says why there is none.
    ASSERT_TRUE(reading.photo) << c.file << ": " << log;
    const ScannedPhoto& v = *reading.photo;
    EXPECT_EQ(v.media_kind, "video") << c.file;
    EXPECT_EQ(v.exif.taken_at, c.taken_at) << c.file;
    EXPECT_EQ(v.exif.utc_offset_minutes, c.offset) << c.file;
    EXPECT_EQ(v.exif.utc_offset_source, c.source) << c.file;
    EXPECT_EQ(v.exif.gps_lat.has_value(), c.lat.has_value()) << c.file;
    if (c.lat) {
      EXPECT_NEAR(*v.exif.gps_lat, *c.lat, 1e-6) << c.file;
      EXPECT_NEAR(*v.exif.gps_lon, *c.lon, 1e-6) << c.file;
    }
    EXPECT_EQ(v.width, 96) << c.file;
    EXPECT_EQ(v.height, 64) << c.file;
    ASSERT_TRUE(v.duration_seconds) << c.file;
    // A lower bound leaves room for containers that state the length of a clip slightly
    // differently.
    EXPECT_GT(*v.duration_seconds, 0.9) << c.file;
    EXPECT_EQ(v.file_size, static_cast<std::int64_t>(fs::file_size(media(c.file)))) << c.file;
    // The hash covers the bytes of the whole file, while the perceptual hash stays empty for a
    // video.
    EXPECT_EQ(v.file_hash, test::md5sum_of(media(c.file))) << c.file;
    EXPECT_TRUE(v.perceptual_hash.empty()) << c.file;
  }
}

// Latitude comes first, then longitude, both in decimal degrees with a sign that may not be left
// out. A third number, the altitude, is accepted and dropped, and the closing slash may be
// missing. "+4548.90" would be 4548.9 degrees if it were read in this form.
TEST(VideoReader, ParsesTheIso6709FormPhonesWrite) {
  const struct {
    const char* text;
    std::optional<std::pair<double, double>> position;
  } cases[] = {
      {"+45.8150+015.9819/", std::pair{45.815, 15.9819}},
      {"+40.7128-074.0060+010.000/", std::pair{40.7128, -74.006}},
      {"-33.8688+151.2093", std::pair{-33.8688, 151.2093}},
      {"+4548.90+01558.91/", std::nullopt},  // degrees and minutes: not the phones' form
      {"+95.0000+010.0000/", std::nullopt},
      {"45.8150+015.9819/", std::nullopt},
      {"+45.8150", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_iso6709(c.text);
    // Both sides must agree on whether there is a position before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.position.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(got->first, c.position->first, 1e-9) << c.text;
      EXPECT_NEAR(got->second, c.position->second, 1e-9) << c.text;
    }
  }
}

// 1904 is the epoch of QuickTime and MP4 times and 1970 that of Unix, so these two dates are what
// a field left at zero turns into.
TEST(VideoReader, AZeroCreationTimeIsNoTime) {
  VideoFacts facts;
  facts.tags = {{"creation_time", "1904-01-01T00:00:00.000000Z"}};
  EXPECT_FALSE(video_exif(facts).taken_at);
  facts.tags = {{"creation_time", "1970-01-01T00:00:00.000000Z"}};
  EXPECT_FALSE(video_exif(facts).taken_at);
  // The location is well formed, but 0, 0 counts as no place. Its offset could be zero too, so it
  // is the source, "utc" and not "gps", that shows the position was passed over.
  facts.tags = {{"creation_time", "2020-02-29T23:59:59.000000Z"}, {"location", "+0.0000+0.0000/"}};
  EXPECT_EQ(video_exif(facts).taken_at, "2020-02-29T23:59:59");
  EXPECT_EQ(video_exif(facts).utc_offset_source, "utc");
}

TEST(VideoReader, ADamagedVideoGivesOneLineAndNoRecord) {
  TempDir dir;
  write_file(dir / "cut.MOV",
             "\x00\x00\x00\x14"
             "ftypqt  \x00\x00\x00\x00");
  ::testing::internal::CaptureStdout();
  const FileReading reading = read_single_file((dir / "cut.MOV").string());
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(reading.photo);
  EXPECT_FALSE(reading.error.empty());
  // The log line names the file without its folder and repeats reading.error word for word, so the
  // two must be kept in step.
  EXPECT_EQ(log, "[Scanner] Greška za cut.MOV: " + reading.error + "\n");
}

TEST(VideoReader, TheListingTakesVideosBesidePhotosAndNothingElse) {
  TempDir dir;
  // All the files hold the same single byte, so the choice can rest on nothing but the name. Upper
  // case counts as well, and "j.mp4.json" is judged by its last extension.
  for (const char* name : {"a.jpg", "b.MP4", "c.mov", "d.m4v", "e.3gp", "f.MKV", "g.avi", "h.txt",
                           "i.mp3", "j.mp4.json", "k.AAE"})
    write_file(dir / name, "x");
  std::vector<std::string> names;
  for (const auto& p : list_image_files(dir.path().string()))
    names.push_back(fs::path(p).filename().string());
  // Sorting keeps the test independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.MP4", "c.mov", "d.m4v", "e.3gp", "f.MKV",
                                             "g.avi"}));
}

}  // namespace
}  // namespace nimbrel
