// The direct JPEG paths: the thumbnails' DC-only decoder checked pixel for pixel
// against libjpeg's own 1/8-scale decode of the same bytes, over the layouts encoders
// write, and its strictness on damaged data; and the full-size row stream of the scene
// analysis against libvips' decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <jpeglib.h>
#include <opencv2/imgproc.hpp>

#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"

namespace nimbrel {
namespace {

using test::TempDir;
using test::write_file;

struct Layout {
  const char* name;
  int luma_h = 2, luma_v = 2;  // chroma is 1x1
  bool grey = false;           // one component
  bool rgb = false;            // three components stored as RGB, no YCbCr
  unsigned restart_mcus = 0;
  bool optimize = false;  // per-image Huffman tables instead of the standard ones
  bool progressive = false;
  int quality = 85;
};

// Encodes `pixels` (8-bit RGB or grey) with libjpeg exactly as `layout` says.
std::string encode(const cv::Mat& pixels, const Layout& layout) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(pixels.cols);
  info.image_height = static_cast<JDIMENSION>(pixels.rows);
  info.input_components = pixels.channels();
  info.in_color_space = pixels.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  if (layout.grey) jpeg_set_colorspace(&info, JCS_GRAYSCALE);
  if (layout.rgb) jpeg_set_colorspace(&info, JCS_RGB);
  jpeg_set_quality(&info, layout.quality, TRUE);
  if (!layout.grey && !layout.rgb) {
    info.comp_info[0].h_samp_factor = layout.luma_h;
    info.comp_info[0].v_samp_factor = layout.luma_v;
  }
  info.restart_interval = layout.restart_mcus;
  info.optimize_coding = layout.optimize ? TRUE : FALSE;
  if (layout.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<unsigned char*>(pixels.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// libjpeg's own decode of `bytes` at 1/8 scale, as RGB.
cv::Mat libjpeg_eighth(const std::string& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  cv::Mat out(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.ptr<unsigned char>(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

// How a test picture's colour varies: not at all (grey), smoothly (noise in
// brightness only), or with fine noise in every channel.
enum class Chroma { none, smooth, noisy };

// Photo-like content with the hard parts: smooth gradients, sharp edges and fine
// noise (which needs the long Huffman codes).
cv::Mat picture(int width, int height, Chroma chroma, unsigned seed) {
  cv::Mat noise(height, width, CV_8UC3);
  cv::theRNG().state = seed;
  cv::randu(noise, 0, 256);
  cv::Mat out(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const cv::Vec3b n = noise.at<cv::Vec3b>(y, x);
      const int edge = (x / 23 + y / 17) % 2 == 0 ? 25 : -25;
      const int base[3] = {20 + x * 200 / std::max(1, width - 1),
                           20 + y * 200 / std::max(1, height - 1), 120};
      cv::Vec3b& p = out.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) {
        const int grain = (n[chroma == Chroma::noisy ? c : 0] - 128) / 4;
        p[c] =
            cv::saturate_cast<unsigned char>(base[chroma == Chroma::none ? 0 : c] + edge + grain);
      }
    }
  }
  return out;
}

cv::Mat direct_eighth(const TempDir& dir, const std::string& bytes) {
  const std::string path = (dir / "image.jpg").string();
  write_file(path, bytes);
  JpegReader reader(path);
  EXPECT_TRUE(reader.is_jpeg());
  return reader.decode_rgb(8);
}

// Mean absolute difference per sample after averaging 2x2 cells, the area one chroma
// block covers at 1/8 scale in a 4:2:0 file. A last odd row or column, where a block
// is only partly in the picture, is left out.
double mean_cell_difference(const cv::Mat& a, const cv::Mat& b) {
  const cv::Rect whole_cells(0, 0, a.cols & ~1, a.rows & ~1);
  if (whole_cells.empty()) return 0;
  cv::Mat half_a, half_b, diff;
  cv::resize(a(whole_cells), half_a, whole_cells.size() / 2, 0, 0, cv::INTER_AREA);
  cv::resize(b(whole_cells), half_b, whole_cells.size() / 2, 0, 0, cv::INTER_AREA);
  cv::absdiff(half_a, half_b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3;
}

TEST(JpegDirect, EighthScaleMatchesLibjpegPixelForPixel) {
  // Where libjpeg needs no chroma interpolation at 1/8 scale (one component, chroma at
  // full resolution, or no chroma detail at all) the pixels must be identical.
  const Layout layouts[] = {
      {.name = "grey", .grey = true},
      {.name = "4:4:4", .luma_h = 1, .luma_v = 1},
      {.name = "stored as RGB", .rgb = true},
      {.name = "4:4:4 restart every MCU", .luma_h = 1, .luma_v = 1, .restart_mcus = 1},
      {.name = "grey restart every 7", .grey = true, .restart_mcus = 7},
      {.name = "4:4:4 optimised tables", .luma_h = 1, .luma_v = 1, .optimize = true},
      {.name = "4:4:4 quality 100", .luma_h = 1, .luma_v = 1, .quality = 100},
      {.name = "4:4:4 quality 5", .luma_h = 1, .luma_v = 1, .quality = 5},
  };
  const cv::Size sizes[] = {{1, 1}, {8, 8}, {9, 17}, {37, 23}, {333, 257}, {640, 480}};
  TempDir dir;
  for (const Layout& layout : layouts) {
    for (const cv::Size size : sizes) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      cv::Mat pixels = picture(size.width, size.height, Chroma::noisy, 7);
      if (layout.grey) cv::cvtColor(pixels, pixels, cv::COLOR_RGB2GRAY);
      const std::string bytes = encode(pixels, layout);
      const cv::Mat expected = libjpeg_eighth(bytes);
      const cv::Mat got = direct_eighth(dir, bytes);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    }
  }
}

TEST(JpegDirect, SubsampledChromaMatchesLibjpeg) {
  // Grey content in colour files: the chroma planes are flat, so even where libjpeg
  // interpolates chroma the result is exact. With colour that varies smoothly (as in
  // photos, where the fine detail is in the brightness) each chroma block
  // here gives its average to every pixel it covers, where libjpeg spreads it (a 2x2
  // inverse DCT for 4:2:0, interpolation otherwise): the same colour on average over
  // the block, which is all a thumbnail keeps.
  const Layout layouts[] = {
      {.name = "4:2:0"},
      {.name = "4:2:2", .luma_h = 2, .luma_v = 1},
      {.name = "4:4:0", .luma_h = 1, .luma_v = 2},
      {.name = "4:1:1", .luma_h = 4, .luma_v = 1},
      {.name = "4:2:0 restart every 3", .restart_mcus = 3},
      {.name = "4:2:0 optimised", .optimize = true},
  };
  const cv::Size sizes[] = {{15, 15}, {37, 23}, {333, 257}, {1200, 900}};
  TempDir dir;
  for (const Layout& layout : layouts) {
    for (const cv::Size size : sizes) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const std::string grey = encode(picture(size.width, size.height, Chroma::none, 3), layout);
      const cv::Mat got_grey = direct_eighth(dir, grey);
      ASSERT_EQ(got_grey.size(), libjpeg_eighth(grey).size());
      EXPECT_EQ(cv::norm(got_grey, libjpeg_eighth(grey), cv::NORM_INF), 0.0);

      const std::string colour =
          encode(picture(size.width, size.height, Chroma::smooth, 3), layout);
      const cv::Mat got_colour = direct_eighth(dir, colour);
      ASSERT_EQ(got_colour.size(), libjpeg_eighth(colour).size());
      EXPECT_LT(mean_cell_difference(got_colour, libjpeg_eighth(colour)), 2.0);
    }
  }
}

TEST(JpegDirect, LayoutsItDoesNotHandleStillDecodeThroughLibjpeg) {
  TempDir dir;
  const cv::Mat pixels = picture(333, 257, Chroma::noisy, 5);
  const std::string progressive = encode(pixels, {.name = "progressive", .progressive = true});
  const cv::Mat got = direct_eighth(dir, progressive);
  EXPECT_EQ(cv::norm(got, libjpeg_eighth(progressive), cv::NORM_INF), 0.0);

  // CMYK needs a colour conversion libjpeg does not do: the thumbnail goes through libvips.
  const vips::VImage cmyk =
      vips::VImage::new_from_memory(const_cast<unsigned char*>(pixels.data), pixels.total() * 3,
                                    pixels.cols, pixels.rows, 3, VIPS_FORMAT_UCHAR)
          .bandjoin_const({40})
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  const std::string path = (dir / "cmyk.jpg").string();
  cmyk.jpegsave(path.c_str());
  EXPECT_FALSE(JpegReader(path).decodes_to_rgb());
  const test::Decoded thumb = test::decode(make_thumb(path, 100));
  EXPECT_EQ(thumb.width, 100);
  EXPECT_EQ(thumb.height, 77);
}

// Offset of the first byte of entropy-coded data (just past the first SOS segment).
std::size_t scan_start(const std::string& jpeg) {
  const std::size_t sos = jpeg.find("\xFF\xDA");
  const std::size_t length =
      static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]);
  return sos + 2 + length;
}

TEST(JpegDirect, DamagedDataIsAnErrorNeverAPicture) {
  TempDir dir;
  const cv::Mat pixels = picture(640, 480, Chroma::noisy, 11);
  const std::string plain = encode(pixels, {.name = "4:2:0"});
  const std::string restarts = encode(pixels, {.name = "restarts", .restart_mcus = 4});
  const std::size_t data = scan_start(plain);

  std::string early_end = plain;
  early_end.replace(data + (plain.size() - data) / 2, 2, "\xFF\xD9");
  std::string missing_rst = restarts;
  missing_rst.erase(restarts.find("\xFF\xD3"), 2);
  std::string wrong_rst = restarts;
  wrong_rst[wrong_rst.find("\xFF\xD3") + 1] = '\xD5';

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in the middle", plain.substr(0, data + (plain.size() - data) / 2)},
      {"cut before the last bytes", plain.substr(0, plain.size() - 40)},
      {"cut right after the scan header", plain.substr(0, data)},
      {"end marker in the middle", early_end},
      {"a restart marker missing", missing_rst},
      {"restart markers out of order", wrong_rst},
      {"cut inside a restart interval", restarts.substr(0, restarts.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "damaged.jpg").string();
    write_file(path, c.bytes);
    EXPECT_THROW(JpegReader(path).decode_rgb(8), ImageError);
    EXPECT_THROW(make_thumb(path, 300), ImageError);
  }
  // Only the closing marker missing: every block has its bits, and the end of the file
  // reads as the marker, as libvips reads it.
  const std::string path = (dir / "no-end-marker.jpg").string();
  write_file(path, plain.substr(0, plain.size() - 2));
  const cv::Mat whole = JpegReader(path).decode_rgb(8);
  write_file(dir / "complete.jpg", plain);
  const cv::Mat reference = JpegReader((dir / "complete.jpg").string()).decode_rgb(8);
  EXPECT_EQ(cv::norm(whole, reference, cv::NORM_INF), 0.0);
}

TEST(JpegDirect, RandomDamageFailsCleanlyOrKeepsTheSize) {
  // Bytes flipped anywhere in the entropy-coded data: every outcome must be an
  // ImageError or a picture of the stated size — no crash, no read out of bounds.
  TempDir dir;
  const std::string good =
      encode(picture(200, 150, Chroma::noisy, 13), {.name = "restarts", .restart_mcus = 5});
  const std::size_t data = scan_start(good);
  std::mt19937 rng(20261215);
  const std::string path = (dir / "fuzzed.jpg").string();
  int failed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    for (int flips = 0; flips < 1 + round % 4; ++flips) {
      const std::size_t at = data + rng() % (good.size() - data - 2);
      bytes[at] = static_cast<char>(rng() % 256);
    }
    write_file(path, bytes);
    try {
      const cv::Mat got = JpegReader(path).decode_rgb(8);
      EXPECT_EQ(got.cols, 25);
      EXPECT_EQ(got.rows, 19);
    } catch (const ImageError&) {
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
}

// Every row decode_rgb_rows hands over, in one image.
cv::Mat streamed_rows(const std::string& path) {
  JpegReader reader(path);
  cv::Mat out(reader.height(), reader.width(), CV_8UC3, cv::Scalar::all(0));
  int next = 0;
  reader.decode_rgb_rows([&](int y, const std::uint8_t* row) {
    EXPECT_EQ(y, next++);  // top to bottom, each once
    std::memcpy(out.ptr<std::uint8_t>(y), row, static_cast<std::size_t>(out.cols) * 3);
  });
  EXPECT_EQ(next, reader.height());
  return out;
}

TEST(JpegRows, FullSizeRowsAreLibvipsPixelsExactly) {
  // The analysis measures and resamples these rows in place of libvips' decode, so
  // they must be the very same pixels, chroma upsampling included.
  const Layout layouts[] = {
      {.name = "4:2:0"},
      {.name = "4:2:2", .luma_h = 2, .luma_v = 1},
      {.name = "4:4:0", .luma_h = 1, .luma_v = 2},
      {.name = "4:1:1", .luma_h = 4, .luma_v = 1},
      {.name = "4:4:4", .luma_h = 1, .luma_v = 1},
      {.name = "grey", .grey = true},
      {.name = "stored as RGB", .rgb = true},
      {.name = "4:2:0 restart every 3", .restart_mcus = 3},
      {.name = "4:2:0 progressive", .progressive = true},
  };
  const cv::Size sizes[] = {{1, 1}, {2, 3}, {17, 9}, {333, 257}};
  TempDir dir;
  const std::string path = (dir / "image.jpg").string();
  for (const Layout& layout : layouts) {
    for (const cv::Size size : sizes) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      cv::Mat pixels = picture(size.width, size.height, Chroma::noisy, 21);
      if (layout.grey) cv::cvtColor(pixels, pixels, cv::COLOR_RGB2GRAY);
      write_file(path, encode(pixels, layout));
      const vips::VImage vips_rgb = read_rgb8(path);
      const cv::Mat expected(vips_rgb.height(), vips_rgb.width(), CV_8UC3,
                             const_cast<void*>(vips_rgb.data()));
      const cv::Mat got = streamed_rows(path);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    }
  }
}

TEST(JpegRows, DamageAndAThrowingReceiverEndCleanly) {
  TempDir dir;
  const std::string good = encode(picture(320, 240, Chroma::noisy, 4), {.name = "4:2:0"});
  const std::string path = (dir / "image.jpg").string();

  // Cut in the middle of the data: rows may come first, then the error, never grey rows.
  write_file(path, good.substr(0, good.size() / 2));
  int rows = 0;
  EXPECT_THROW(JpegReader(path).decode_rgb_rows([&](int, const std::uint8_t*) { ++rows; }),
               ImageError);
  EXPECT_LT(rows, 240);

  // A receiver that gives up part-way: its own exception comes out, the reader is freed.
  write_file(path, good);
  struct Enough {};
  EXPECT_THROW(JpegReader(path).decode_rgb_rows([](int y, const std::uint8_t*) {
    if (y == 100) throw Enough{};
  }),
               Enough);
}

}  // namespace
}  // namespace nimbrel
