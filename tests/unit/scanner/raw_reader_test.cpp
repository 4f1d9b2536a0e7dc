// Camera RAW files read by the scanner (on the DNGs in tests/fixtures/raw), and which RAW
// files stay out of the catalogue because they travel with a picture of their name.
#include <gtest/gtest.h>

#include <filesystem>

#include "image_fixtures.h"
#include "scanner/photo_reader.h"
#include "scanner/raw_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

fs::path raw_fixture(const char* name) {
  return fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/raw" / name;
}

TEST(RawReader, CataloguesARawByItsMetadataAndItsPreview) {
  TempDir dir;
  const struct {
    const char* fixture;
    const char* name;
    const char* offset_source;
  } cases[] = {
      // Taken in Zagreb in June: summer time there, from the position.
      {"jpeg_preview.dng", "DSC_0001.DNG", "gps"},
      // An empty DateTimeOriginal passes the search on to DateTimeDigitized, whose own
      // offset the camera wrote.
      {"bitmap_preview.dng", "IMG_0002.dng", "exif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(raw_fixture(c.fixture), dir / c.name);
    ::testing::internal::CaptureStdout();
    const FileReading reading = read_single_file((dir / c.name).string());
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reading.photo) << log;
    const ScannedPhoto& raw = *reading.photo;
    EXPECT_EQ(raw.media_kind, "raw");
    EXPECT_EQ(raw.filename, c.name);
    EXPECT_EQ(raw.path, fs::canonical(dir / c.name).string());
    EXPECT_EQ(raw.width, 64) << "the sensor's size as stored, not the preview's";
    EXPECT_EQ(raw.height, 48);
    EXPECT_EQ(raw.file_size, static_cast<std::int64_t>(fs::file_size(dir / c.name)));
    EXPECT_EQ(raw.file_hash, test::md5sum_of(dir / c.name));
    EXPECT_EQ(raw.perceptual_hash.size(), 16u);
    EXPECT_EQ(raw.exif.camera_make, "Nimbrel Optics");
    EXPECT_EQ(raw.exif.camera_model, "RAW-1");
    EXPECT_EQ(raw.exif.taken_at, "2021-06-01T10:15:30");
    EXPECT_EQ(raw.exif.utc_offset_minutes, 120);
    EXPECT_EQ(raw.exif.utc_offset_source, c.offset_source);
    ASSERT_TRUE(raw.exif.gps_lat && raw.exif.gps_lon);
    EXPECT_NEAR(*raw.exif.gps_lat, 45.815, 1e-5);
    EXPECT_NEAR(*raw.exif.gps_lon, 15.9819, 1e-5);
    EXPECT_FALSE(raw.duration_seconds);
  }
}

TEST(RawReader, DamagedRawFilesAreLoggedAndNotCatalogued) {
  TempDir dir;
  const std::string whole = test::read_file(raw_fixture("jpeg_preview.dng"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut_header.nef", whole.substr(0, 40)},
      {"cut_preview.dng", whole.substr(0, 1200)},
      {"notes.cr2", "a text file named like a RAW\n"},
      {"empty.arw", ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    ::testing::internal::CaptureStdout();
    const FileReading reading = read_single_file((dir / c.name).string());
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(reading.photo) << c.name;
    EXPECT_FALSE(reading.error.empty()) << c.name;
    EXPECT_EQ(log, "[Scanner] Greška za " + std::string(c.name) + ": " + reading.error + "\n");
  }
}

TEST(RawPairs, ARawBesideAPictureOfItsNameIsLeftOut) {
  const struct {
    std::vector<std::string> listed;
    std::vector<std::string> kept;
  } cases[] = {
      // The camera's pair, names differing only in case.
      {{"/a/IMG_1.JPG", "/a/img_1.cr2"}, {"/a/IMG_1.JPG"}},
      {{"/a/IMG_1.CR2", "/a/IMG_1.HEIC", "/a/IMG_2.NEF"}, {"/a/IMG_1.HEIC", "/a/IMG_2.NEF"}},
      // Another folder, or another base name, is no pair.
      {{"/a/IMG_1.jpg", "/b/IMG_1.dng"}, {"/a/IMG_1.jpg", "/b/IMG_1.dng"}},
      {{"/a/IMG_1.jpg", "/a/IMG_1.jpg.dng"}, {"/a/IMG_1.jpg", "/a/IMG_1.jpg.dng"}},
      // A video of the RAW's name does not take it along.
      {{"/a/IMG_1.mov", "/a/IMG_1.dng"}, {"/a/IMG_1.mov", "/a/IMG_1.dng"}},
      {{"rel/x.ARW", "rel/x.tif"}, {"rel/x.tif"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_paired_raws(c.listed), c.kept) << c.listed.front();
  }
}

}  // namespace
}  // namespace nimbrel
