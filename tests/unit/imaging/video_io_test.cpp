// Video containers and their early frame, on the small videos in tests/fixtures/media
// (made with the ffmpeg command; see the README there).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/video_io.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::decode;
using test::Decoded;
using test::TempDir;
using test::write_file;

fs::path media(const char* name) {
  return fs::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/media" / name;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VideoFacts, ReadsSizeLengthTurnAndTags) {
  const VideoFacts mov = probe_video(media("live.mov").string());
  EXPECT_EQ(mov.width, 96);
  EXPECT_EQ(mov.height, 64);
  EXPECT_NEAR(mov.duration_seconds, 2.0, 0.15);
  EXPECT_EQ(mov.rotation, 1);
  EXPECT_EQ(video_tag(mov, "com.apple.quicktime.creationdate"), "2024-03-10T14:30:00-0500");

  const VideoFacts mkv = probe_video(media("nowhere.mkv").string());
  EXPECT_EQ(mkv.rotation, 0);
  EXPECT_NEAR(mkv.duration_seconds, 1.0, 0.15);
  EXPECT_EQ(video_tag(mkv, "creation_time"), "2023-12-31T23:30:00.000000Z");
}

TEST(VideoThumbnail, IsAnUprightPictureOfAnEarlyFrameThroughTheThumbnailPath) {
  // Stored 96 x 64 and shown a quarter turn clockwise: 64 x 96, fitted into 48.
  const Decoded thumb = decode(make_thumb(media("live.mov").string(), 48));
  EXPECT_EQ(thumb.width, 32);
  EXPECT_EQ(thumb.height, 48);
  EXPECT_EQ(thumb.bands, 3);
  EXPECT_FALSE(thumb.has_exif);
  // The test pattern's colour bars, not a blank or grey frame.
  EXPECT_GT(thumb.image.deviate(), 30.0);

  const Decoded flat = decode(make_thumb(media("phone.mp4").string(), 400));
  EXPECT_EQ(flat.width, 96) << "a video smaller than the box keeps its size";
  EXPECT_EQ(flat.height, 64);
}

TEST(VideoThumbnail, DamagedOrForeignFilesGiveAnImageError) {
  TempDir dir;
  const std::string whole = bytes_of(media("phone.mp4"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut.mp4", whole.substr(0, whole.size() / 3)},
      {"empty.mov", ""},
      {"text.mkv", "this is not a video at all\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_THROW(make_thumb((dir / c.name).string(), 64), ImageError) << c.name;
    EXPECT_THROW(early_frame((dir / c.name).string()), ImageError) << c.name;
    EXPECT_FALSE(is_video_file((dir / c.name).string())) << c.name;
  }
  EXPECT_EQ(DecodeBudget::process().in_use(), 0);
}

TEST(VideoThumbnail, APictureIsNeverTakenForAVideo) {
  // FFmpeg reads a lone JPEG as a one-frame stream; a broken JPEG must still fail as a
  // picture instead of yielding a half-decoded frame.
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(test::gradient_rgb(64, 48));
  write_file(dir / "ok.jpg", jpeg);
  write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  EXPECT_FALSE(is_video_file((dir / "ok.jpg").string()));
  EXPECT_THROW(make_thumb((dir / "cut.jpg").string(), 32), ImageError);
}

}  // namespace
}  // namespace nimbrel
