// Camera RAW files through LibRaw, on the two small DNGs in tests/fixtures/raw (written
// by make_dng.py there: a Bayer mosaic with a JPEG preview, and one with a bitmap preview
// and a quarter-turned orientation).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/raw_io.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::decode;
using test::Decoded;
using test::TempDir;
using test::write_file;

// NIMBREL_SOURCE_DIR is set at build time, so the fixtures are found from any working directory.
fs::path raw_fixture(const char* name) {
  return fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/raw" / name;
}

// Mean absolute difference per sample of two 8-bit RGB pictures of one size.
double mean_difference(const vips::VImage& a, const vips::VImage& b) {
  // avg() runs over all pixels and bands, so the result is in grey levels from 0 to 255. The float
  // cast keeps the sign of each difference until abs().
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

// The photo both previews were made from, at a preview's size.
vips::VImage source_at(int width, int height) {
  const vips::VImage photo =
      read_rgb8((fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/photos/landscape.jpg").string());
  // Both sides are scaled to exactly the given size, so the caller picks a size with the photo's
  // own proportions, such as 96 x 64 or 48 x 32.
  return resize_to(photo, width, height);
}

TEST(RawExtension, TellsRawNamesWithoutRegardToCase) {
  EXPECT_TRUE(has_raw_extension("IMG_0001.CR2"));
  // The dot in the folder name trip.v1 must not be taken for the start of the extension.
  EXPECT_TRUE(has_raw_extension("/photos/trip.v1/DSC_1.nef"));
  EXPECT_TRUE(has_raw_extension("a.Dng"));
  EXPECT_FALSE(has_raw_extension("IMG_0001.jpg"));
  // The last suffix alone counts: a sidecar named after a raw file is not a raw file.
  EXPECT_FALSE(has_raw_extension("IMG_0001.CR2.xmp"));
  // A name that is nothing but a leading dot and letters has no extension, and in the next case
  // the suffix belongs to a folder.
  EXPECT_FALSE(has_raw_extension(".dng"));
  EXPECT_FALSE(has_raw_extension("/photos/raw.dng/readme"));
}

TEST(RawFacts, ReadsSizeCameraTimeTagsPositionAndTurn) {
  using Texts = std::map<std::uint16_t, std::string>;
  const Texts ifd0 = {
      {0x0132, "2021:06:01 09:00:00"}, {0x010F, "Nimbrel Optics"}, {0x0110, "RAW-1"}};
  // Times are expected as the file's own text: the all-zero 0x9003 of the second file is reported
  // as it stands, not dropped.
  const struct {
    const char* file;
    int orientation;
    Texts exif;
  } cases[] = {
      {"jpeg_preview.dng", 1, {{0x9003, "2021:06:01 10:15:30"}, {0x9004, "2021:06:01 10:15:30"}}},
      {"bitmap_preview.dng",
       6,
       {{0x9003, "0000:00:00 00:00:00"}, {0x9004, "2021:06:01 10:15:30"}, {0x9012, "+02:00"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const RawFacts facts = probe_raw(raw_fixture(c.file).string());
    // Both files give 64 x 48 although the second has orientation 6: the size is that of the
    // stored grid, and the turn is reported beside it.
    EXPECT_EQ(facts.width, 64);
    EXPECT_EQ(facts.height, 48);
    EXPECT_EQ(facts.orientation, c.orientation);
    EXPECT_EQ(facts.camera_make, "Nimbrel Optics");
    EXPECT_EQ(facts.camera_model, "RAW-1");
    Texts expected = ifd0;
    // insert() keeps the existing value on a duplicate key; the two tag sets share none, so the
    // result is their union. The comparison is exact, so an extra text tag fails too.
    expected.insert(c.exif.begin(), c.exif.end());
    EXPECT_EQ(facts.exif_text, expected);
    // Both optionals are dereferenced below, which is undefined when they are empty, hence ASSERT.
    ASSERT_TRUE(facts.gps_lat && facts.gps_lon);
    // 1e-5 degrees of latitude is about one metre on the ground.
    EXPECT_NEAR(*facts.gps_lat, 45.815, 1e-5);
    EXPECT_NEAR(*facts.gps_lon, 15.9819, 1e-5);
  }
  // LibRaw's own reading: the Exif directory's time, not IFD0's DateTime (09:00:00).
  EXPECT_EQ(probe_raw(raw_fixture("jpeg_preview.dng").string()).taken_at, "2021-06-01T10:15:30");
}

TEST(RawPreview, IsTheEmbeddedPictureNotTheMosaic) {
  const struct {
    const char* file;
    int width, height;
  } cases[] = {{"jpeg_preview.dng", 96, 64}, {"bitmap_preview.dng", 48, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const vips::VImage preview = raw_preview(raw_fixture(c.file).string()).picture;
    // The mosaics are 64 x 48, so the size already tells a preview from a developed raw. The
    // second stays 48 x 32 in spite of its orientation: raw_preview does not turn it.
    ASSERT_EQ(preview.width(), c.width);
    ASSERT_EQ(preview.height(), c.height);
    EXPECT_EQ(preview.bands(), 3);
    EXPECT_EQ(preview.format(), VIPS_FORMAT_UCHAR);
    EXPECT_LT(mean_difference(preview, source_at(c.width, c.height)), 12.0);
  }
  EXPECT_EQ(DecodeBudget::process().in_use(), 0);
}

TEST(RawThumbnail, IsTheUprightPreviewThroughTheThumbnailPath) {
  // 96 x 64 fitted into a box of 48 is halved to 48 x 32.
  const Decoded flat = decode(make_thumb(raw_fixture("jpeg_preview.dng").string(), 48));
  EXPECT_EQ(flat.width, 48);
  EXPECT_EQ(flat.height, 32);
  EXPECT_FALSE(flat.has_exif);
  EXPECT_LT(mean_difference(flat.image, source_at(48, 32)), 14.0);

  // Stored 48 x 32, shown a quarter turn clockwise.
  const Decoded turned = decode(make_thumb(raw_fixture("bitmap_preview.dng").string(), 400));
  // The box of 400 is larger than the preview, which is turned but not enlarged.
  EXPECT_EQ(turned.width, 32);
  EXPECT_EQ(turned.height, 48);
  EXPECT_LT(mean_difference(turned.image, source_at(48, 32).rot(VIPS_ANGLE_D90)), 14.0);
  EXPECT_EQ(DecodeBudget::process().in_use(), 0);
}

TEST(RawThumbnail, DamagedOrForeignFilesGiveAnImageError) {
  TempDir dir;
  const std::string whole = test::read_file(raw_fixture("jpeg_preview.dng"));
  const std::string mosaic_first = test::read_file(raw_fixture("bitmap_preview.dng"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header_only.dng", whole.substr(0, 16)},
      {"preview_cut.dng", whole.substr(0, 1200)},
      {"preview_missing.dng", mosaic_first.substr(0, mosaic_first.size() - 3000)},
      {"empty.nef", ""},
      {"text.cr2", "this is not a raw file at all\n"},
      {"picture.arw", test::jpeg_bytes(test::gradient_rgb(64, 48))},
  };
  // Each name carries a raw extension while the bytes do not hold up. Even picture.arw, a whole
  // JPEG, must fail instead of being decoded as an ordinary picture.
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    const std::string path = (dir / c.name).string();
    EXPECT_THROW(make_thumb(path, 64), ImageError) << c.name;
    EXPECT_THROW(raw_preview(path), ImageError) << c.name;
  }
  fs::create_directory(dir / "folder.dng");
  EXPECT_THROW(probe_raw((dir / "folder.dng").string()), ImageError);
  // The failures above must hand back whatever they had claimed from the process-wide budget.
  EXPECT_EQ(DecodeBudget::process().in_use(), 0);
}

}  // namespace
}  // namespace nimbrel
