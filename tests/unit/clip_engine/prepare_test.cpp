// The analysis' row-by-row path for JPEGs against the whole-image path it replaces:
// the model input and the quality measure must be the same numbers exactly, whatever
// the geometry of the resize and crop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clip_engine/clip_engine.h"
#include "clip_engine/preprocess.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"

namespace nimbrel {
namespace {

using test::TempDir;

// What the whole-image path makes of `path`: libvips' decode, then the measure and
// the resample over the held image.
PreparedImage whole_image(const std::string& path) {
  const vips::VImage image = read_rgb8(path);
  const cv::Mat rgb(image.height(), image.width(), CV_8UC3, const_cast<void*>(image.data()));
  PreparedImage out;
  clip_preprocess(rgb, out.input, CLIP_INPUT_SIZE);
  out.quality = compute_quality(rgb);
  return out;
}

std::string jpeg(const vips::VImage& image, bool subsample, bool progressive) {
  VipsBlob* blob =
      image.jpegsave_buffer(vips::VImage::option()
                                ->set("Q", 90)
                                ->set("strip", true)
                                ->set("interlace", progressive)
                                ->set("subsample_mode", subsample ? VIPS_FOREIGN_SUBSAMPLE_ON
                                                                  : VIPS_FOREIGN_SUBSAMPLE_OFF));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

TEST(PrepareByRows, SameInputAndMeasureAsTheWholeImage) {
  struct Case {
    int width, height;
    bool subsample, progressive, grey;
  };
  const Case cases[] = {
      {640, 427, true, false, false},   // landscape: both passes, crop across
      {301, 517, true, false, false},   // portrait, odd sizes: crop down
      {224, 300, false, false, false},  // short side already 224: crop only
      {300, 224, true, true, false},    // the same lying down, progressive
      {225, 224, true, false, false},   // one column too many
      {50, 31, false, false, false},    // smaller than the input: enlarged
      {1, 1, false, false, false},     {2, 1, true, false, false},
      {333, 257, true, false, true},  // grey file
  };
  TempDir dir;
  const std::string path = (dir / "photo.jpg").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    vips::VImage image = test::textured_rgb(c.width, c.height, c.width + c.height);
    if (c.grey) image = image.colourspace(VIPS_INTERPRETATION_B_W);
    test::write_file(path, jpeg(image, c.subsample, c.progressive));
    const std::optional<PreparedImage> rows = prepare_jpeg_by_rows(path, CLIP_INPUT_SIZE);
    ASSERT_TRUE(rows.has_value());
    const PreparedImage whole = whole_image(path);
    EXPECT_EQ(rows->input, whole.input);
    ASSERT_TRUE(rows->quality.has_value());
    EXPECT_EQ(rows->quality->blur_score, whole.quality->blur_score);
    EXPECT_EQ(rows->quality->brightness, whole.quality->brightness);
    // And process_batch's entry point takes this path.
    EXPECT_EQ(prepare_image(path, CLIP_INPUT_SIZE).input, whole.input);
  }
}

TEST(PrepareByRows, OtherFilesGoTheWholeImageWay) {
  TempDir dir;
  const vips::VImage image = test::textured_rgb(120, 90, 3);
  const std::string png = (dir / "photo.png").string();
  test::write_file(png, test::png_bytes(image));
  EXPECT_FALSE(prepare_jpeg_by_rows(png, CLIP_INPUT_SIZE).has_value());
  EXPECT_EQ(prepare_image(png, CLIP_INPUT_SIZE).input, whole_image(png).input);

  // A JPEG cut short is an unreadable file on either way, never a picture.
  const std::string cut = (dir / "cut.jpg").string();
  const std::string bytes = test::jpeg_bytes(image);
  test::write_file(cut, bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(prepare_image(cut, CLIP_INPUT_SIZE), ImageError);
}

}  // namespace
}  // namespace nimbrel
