// The DC-only pass on streams written symbol by symbol: Huffman tables and sampling
// factors no encoder writes, blocks that fill up without an end-of-block code, DC
// values that overflow, and damaged headers. libjpeg's own 1/8-scale decode, with
// warnings as errors, is the reference for every case: the same pixels, or both fail.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"
#include "jpeg_builder.h"

namespace nimbrel {
namespace {

using test::AcCode;
using test::Block;
using test::HuffSpec;
using test::JpegSpec;
using test::TempDir;

// Our decode of `bytes` at 1/8 scale; nothing when it is refused, with the reason.
std::optional<cv::Mat> ours(const TempDir& dir, const std::string& bytes, std::string* error) {
  const std::string path = (dir / "crafted.jpg").string();
  test::write_file(path, bytes);
  try {
    JpegReader reader(path);
    if (!reader.decodes_to_rgb()) throw ImageError("not decodable to RGB");
    return reader.decode_rgb(8);
  } catch (const ImageError& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// Ours and libjpeg's agree: both refuse the file, or both give identical pixels. One
// difference is allowed: a few unused bytes before a restart marker, which libjpeg
// reports only when its read-ahead had not reached the marker yet (see
// end_used_segment), may pass here where libjpeg refused them.
void expect_same_as_libjpeg(const TempDir& dir, const std::string& bytes) {
  std::string our_error, their_error;
  const std::optional<cv::Mat> got = ours(dir, bytes, &our_error);
  const std::optional<cv::Mat> want = test::libjpeg_eighth_strict(bytes, &their_error);
  if (got && !want && their_error.find("extraneous bytes before marker 0xd") != std::string::npos) {
    return;
  }
  ASSERT_EQ(got.has_value(), want.has_value())
      << "ours: " << (got ? "a picture" : our_error)
      << "; libjpeg: " << (want ? "a picture" : their_error);
  if (!got) return;
  ASSERT_EQ(got->size(), want->size());
  EXPECT_EQ(cv::norm(*got, *want, cv::NORM_INF), 0.0);
}

HuffSpec dc_table_all_categories() {
  // Categories 0..15, as libjpeg accepts for DC.
  std::vector<std::pair<std::uint8_t, int>> lengths;
  const int lens[16] = {2, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (int s = 0; s < 16; ++s) lengths.emplace_back(static_cast<std::uint8_t>(s), lens[s]);
  return HuffSpec::from_lengths(lengths);
}

// ZRL coded in one bit: eleven of them fit one lookup, advancing 176 coefficients.
HuffSpec ac_table_one_bit_zrl() {
  std::vector<std::pair<std::uint8_t, int>> lengths{{0xF0, 1}, {0x00, 3}};
  for (std::uint8_t s : test::all_ac_symbols()) {
    if (s != 0xF0 && s != 0x00) lengths.emplace_back(s, 9);
  }
  return HuffSpec::from_lengths(lengths);
}

// Every AC code longer than the decoder's lookup, but for end of block and ZRL.
HuffSpec ac_table_long_codes() {
  std::vector<std::pair<std::uint8_t, int>> lengths{{0x00, 1}, {0xF0, 2}};
  int i = 0;
  for (std::uint8_t s : test::all_ac_symbols()) {
    if (s != 0xF0 && s != 0x00) lengths.emplace_back(s, i++ < 100 ? 12 : 16);
  }
  return HuffSpec::from_lengths(lengths);
}

std::array<std::uint16_t, 64> flat_quant(std::uint16_t dc, std::uint16_t ac) {
  std::array<std::uint16_t, 64> q;
  q.fill(ac);
  q[0] = dc;
  return q;
}

struct Crafted {
  const char* name;
  int width, height;
  std::vector<test::FrameComponent> components;
  HuffSpec dc, ac;
  int max_dc_category = 11;
  double zrl_share = 0.1;
  unsigned restart_interval = 0;
  std::uint16_t dc_quant = 8;
  // Components whose blocks are all alike (one DC value, no AC): where libjpeg
  // upsamples a component, only a flat one comes out the same as block averages.
  std::vector<bool> flat = {};
  // Every third block is four ZRLs and nothing else: it ends by filling up.
  bool zrl_only_blocks = false;
  // Every DC difference is this (a category-15 value makes the predictor overflow).
  std::optional<int> fixed_dc = std::nullopt;
};

JpegSpec spec_of(const Crafted& c, unsigned seed) {
  JpegSpec spec;
  spec.width = c.width;
  spec.height = c.height;
  spec.components = c.components;
  spec.quant = {flat_quant(c.dc_quant, 3)};
  spec.dc_tables = {c.dc};
  spec.ac_tables = {c.ac};
  spec.restart_interval = c.restart_interval;
  auto rng = std::make_shared<std::mt19937>(seed);
  spec.block = [c, rng](int component, int index) {
    if (component < static_cast<int>(c.flat.size()) && c.flat[component]) {
      return Block{index == 0 ? 20 * (component + 1) : 0, {{0, 0}}};
    }
    if (c.zrl_only_blocks && index % 3 == 2) return Block{0, {{15, 0}, {15, 0}, {15, 0}, {15, 0}}};
    Block b = test::random_block(*rng, c.max_dc_category, c.zrl_share);
    if (c.fixed_dc) b.dc_diff = *c.fixed_dc;
    return b;
  };
  return spec;
}

TEST(DcPass, CraftedStreamsMatchLibjpeg) {
  std::mt19937 table_rng(99);
  const HuffSpec dc = dc_table_all_categories();
  const HuffSpec random_ac = HuffSpec::random(test::all_ac_symbols(), table_rng);
  const HuffSpec random_dc = HuffSpec::random({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, table_rng);
  using FC = test::FrameComponent;
  const std::vector<FC> grey{{1, 1}};
  const std::vector<FC> colour444{{1, 1}, {1, 1}, {1, 1}};
  const Crafted cases[] = {
      {.name = "1-bit ZRL, blocks that fill up",
       .width = 64,
       .height = 48,
       .components = grey,
       .dc = dc,
       .ac = ac_table_one_bit_zrl(),
       .zrl_share = 0.5,
       .zrl_only_blocks = true},
      {.name = "1-bit ZRL in colour with restarts",
       .width = 45,
       .height = 37,
       .components = colour444,
       .dc = dc,
       .ac = ac_table_one_bit_zrl(),
       .zrl_share = 0.4,
       .restart_interval = 5,
       .zrl_only_blocks = true},
      {.name = "only ZRL-filled and flat blocks",
       .width = 80,
       .height = 80,
       .components = grey,
       .dc = dc,
       .ac = ac_table_one_bit_zrl(),
       .max_dc_category = 0,
       .zrl_share = 1.0,
       .zrl_only_blocks = true},
      {.name = "random tables",
       .width = 77,
       .height = 61,
       .components = colour444,
       .dc = random_dc,
       .ac = random_ac},
      {.name = "AC codes longer than the lookup",
       .width = 50,
       .height = 50,
       .components = grey,
       .dc = dc,
       .ac = ac_table_long_codes(),
       .zrl_share = 0.2},
      {.name = "DC of category 15, predictor past 16 bits",
       .width = 120,
       .height = 16,
       .components = grey,
       .dc = dc,
       .ac = ac_table_long_codes(),
       .fixed_dc = 32767},
      {.name = "negative DC of category 15",
       .width = 120,
       .height = 16,
       .components = grey,
       .dc = dc,
       .ac = random_ac,
       .fixed_dc = -30000},
      {.name = "16-bit DC quantiser",
       .width = 40,
       .height = 40,
       .components = grey,
       .dc = dc,
       .ac = random_ac,
       .max_dc_category = 15,
       .dc_quant = 40000},
      {.name = "grey declared 2x2",
       .width = 37,
       .height = 23,
       .components = {{2, 2}},
       .dc = dc,
       .ac = random_ac},
      {.name = "grey declared 2x1",
       .width = 37,
       .height = 23,
       .components = {{2, 1}},
       .dc = dc,
       .ac = random_ac},
      {.name = "grey declared 1x2",
       .width = 37,
       .height = 23,
       .components = {{1, 2}},
       .dc = dc,
       .ac = random_ac},
      {.name = "grey declared 4x3",
       .width = 70,
       .height = 41,
       .components = {{4, 3}},
       .dc = dc,
       .ac = random_ac},
      {.name = "4:2:0, flat chroma",
       .width = 61,
       .height = 45,
       .components = {{2, 2}, {1, 1}, {1, 1}},
       .dc = dc,
       .ac = random_ac,
       .flat = {false, true, true}},
      {.name = "4:2:2 with restarts, flat chroma",
       .width = 61,
       .height = 45,
       .components = {{2, 1}, {1, 1}, {1, 1}},
       .dc = dc,
       .ac = random_ac,
       .restart_interval = 3,
       .flat = {false, true, true}},
      {.name = "4:1:1, flat chroma",
       .width = 99,
       .height = 20,
       .components = {{4, 1}, {1, 1}, {1, 1}},
       .dc = dc,
       .ac = random_ac,
       .flat = {false, true, true}},
      {.name = "luma 3x1, flat chroma",
       .width = 99,
       .height = 20,
       .components = {{3, 1}, {1, 1}, {1, 1}},
       .dc = dc,
       .ac = random_ac,
       .flat = {false, true, true}},
      {.name = "chroma finer than luma",
       .width = 50,
       .height = 34,
       .components = {{1, 1}, {2, 2}, {2, 2}},
       .dc = dc,
       .ac = random_ac,
       .flat = {true, false, false}},
  };
  TempDir dir;
  for (const Crafted& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const std::string bytes = test::build_jpeg(spec_of(c, seed));
      std::string error;
      ASSERT_TRUE(test::libjpeg_eighth_strict(bytes, &error)) << "libjpeg refuses it: " << error;
      expect_same_as_libjpeg(dir, bytes);
    }
  }
}

// The smallest file of `width` x `height`: headers, an empty scan, the end marker.
std::string header_only(int width, int height) {
  JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.quant = {flat_quant(8, 8)};
  spec.dc_tables = {dc_table_all_categories()};
  spec.ac_tables = {ac_table_one_bit_zrl()};
  std::string full = test::build_jpeg(spec_of({.name = "",
                                               .width = 8,
                                               .height = 8,
                                               .components = {{1, 1}},
                                               .dc = spec.dc_tables[0],
                                               .ac = spec.ac_tables[0]},
                                              1));
  full = test::with_jpeg_size(full, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height));
  const std::size_t sos = full.find("\xFF\xDA");
  const std::size_t data =
      sos + 2 +
      (static_cast<unsigned char>(full[sos + 2]) << 8 | static_cast<unsigned char>(full[sos + 3]));
  return full.substr(0, data) + "\xFF\xD9";
}

TEST(DcPass, DeclaredSizeWithoutDataFailsAtTheFirstBlock) {
  // 16384 x 16384 in a file of about 140 bytes: the pass must stop at the first block
  // it cannot read, not pad a quarter of a billion pixels with zeros.
  TempDir dir;
  const std::string bytes = header_only(16384, 16384);
  EXPECT_LT(bytes.size(), 400u);
  expect_same_as_libjpeg(dir, bytes);
  const std::string path = (dir / "empty.jpg").string();
  test::write_file(path, bytes);
  EXPECT_THROW(make_thumb(path, 300), ImageError);
  try {
    JpegReader(path).decode_rgb(8);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("premature end of data segment"), std::string::npos)
        << e.what();
  }
}

TEST(DcPass, DamagedHeadersFailLikeLibjpeg) {
  using FC = test::FrameComponent;
  const HuffSpec dc = dc_table_all_categories();
  const HuffSpec ac = ac_table_one_bit_zrl();
  const Crafted good_grey{
      .name = "", .width = 40, .height = 24, .components = {{1, 1}}, .dc = dc, .ac = ac};
  const Crafted good_colour{.name = "",
                            .width = 40,
                            .height = 24,
                            .components = {{2, 2}, {1, 1}, {1, 1}},
                            .dc = dc,
                            .ac = ac,
                            .flat = {false, true, true}};
  const std::string grey = test::build_jpeg(spec_of(good_grey, 1));
  const std::string colour = test::build_jpeg(spec_of(good_colour, 1));

  const auto with = [](std::string bytes, std::size_t at, const std::string& replacement) {
    return bytes.replace(at, replacement.size(), replacement);
  };
  const std::size_t grey_sof = grey.find("\xFF\xC0");
  const std::size_t colour_sof = colour.find("\xFF\xC0");
  const std::size_t grey_dht = grey.find("\xFF\xC4");
  const std::size_t colour_sos = colour.find("\xFF\xDA");

  JpegSpec too_many_blocks = spec_of(good_colour, 1);
  too_many_blocks.components = {FC{4, 2}, FC{2, 1}, FC{1, 1}};  // 11 blocks per MCU
  JpegSpec missing_quant = spec_of(good_colour, 1);
  missing_quant.components[2].quant = 2;
  JpegSpec restarts_declared = spec_of(good_grey, 1);
  JpegSpec uneven = spec_of(good_colour, 1);
  uneven.components = {FC{3, 1}, FC{2, 1}, FC{1, 1}};  // 3 is no multiple of 2
  JpegSpec zero_sampling = spec_of(good_grey, 1);
  zero_sampling.components = {FC{0, 1}};

  std::string no_rst = test::build_jpeg(restarts_declared);
  {
    // A DRI segment without any restart marker in the data.
    const std::size_t sos = no_rst.find("\xFF\xDA");
    no_rst.insert(sos, std::string("\xFF\xDD\x00\x04\x00\x02", 6));
  }

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"declares 16384x16384, holds no data", header_only(16384, 16384)},
      {"declares 8x8 over data for 40x24", test::with_jpeg_size(grey, 8, 8)},
      {"declares 40x400 over data for 40x24", test::with_jpeg_size(grey, 40, 400)},
      {"colour declares twice the height", test::with_jpeg_size(colour, 40, 48)},
      {"declares zero width", test::with_jpeg_size(grey, 0, 24)},
      // The first table is DC table 0; its symbols follow the 16 counts.
      {"DC category 16", with(grey, grey_dht + 21 + 3, "\x10")},
      {"over-full Huffman table", with(grey, grey_dht + 5, std::string("\x03", 1))},
      {"11 blocks per MCU", test::build_jpeg(too_many_blocks)},
      {"quantisation table never defined", test::build_jpeg(missing_quant)},
      {"restart interval without markers", no_rst},
      {"sampling factors 3 and 2", test::build_jpeg(uneven)},
      {"sampling factor 0", test::build_jpeg(zero_sampling)},
      {"scan names Huffman table 3", with(colour, colour_sos + 6, "\x33")},
      {"frame of two components", with(colour, colour_sof + 9, "\x02")},
      {"frame says 12-bit samples", with(grey, grey_sof + 4, "\x0C")},
      {"cut inside the Huffman tables", grey.substr(0, grey_dht + 12)},
      {"only the start marker", grey.substr(0, 2)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_libjpeg(dir, c.bytes);
  }
}

TEST(DcPass, RandomHeaderDamageFailsLikeLibjpeg) {
  // Bytes changed anywhere before the entropy-coded data of a grey file (one
  // component, so libjpeg's 1/8 decode is block averages whatever the factors say).
  const Crafted good{.name = "",
                     .width = 40,
                     .height = 32,
                     .components = {{1, 1}},
                     .dc = dc_table_all_categories(),
                     .ac = ac_table_one_bit_zrl(),
                     .restart_interval = 3};
  const std::string bytes = test::build_jpeg(spec_of(good, 5));
  const std::size_t sos = bytes.find("\xFF\xDA");
  std::mt19937 rng(7);
  TempDir dir;
  for (int round = 0; round < 400; ++round) {
    std::string damaged = bytes;
    for (int flips = 0; flips < 1 + round % 3; ++flips) {
      damaged[2 + rng() % (sos + 8)] = static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same_as_libjpeg(dir, damaged);
    if (HasFatalFailure()) return;
  }
}

// Progressive files whose coefficient buffer is past PROGRESSIVE_DC_MIN_BYTES, so that
// the 1/8 decode takes their DC scans alone.
TEST(DcPass, BigProgressiveFilesMatchLibjpegFromTheirDcScans) {
  const HuffSpec dc = dc_table_all_categories();
  const HuffSpec ac = ac_table_one_bit_zrl();
  const struct {
    const char* name;
    int width, height;
    std::vector<test::FrameComponent> components;
    unsigned restart_interval;
    std::vector<bool> flat;
  } cases[] = {
      {"grey declared 2x2, restarts", 6001, 5999, {{2, 2}}, 7, {}},
      {"4:4:4", 3400, 3400, {{1, 1}, {1, 1}, {1, 1}}, 0, {}},
      {"4:2:0 with restarts, flat chroma",
       5000,
       5000,
       {{2, 2}, {1, 1}, {1, 1}},
       5,
       {false, true, true}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSpec spec = spec_of({.name = c.name,
                             .width = c.width,
                             .height = c.height,
                             .components = c.components,
                             .dc = dc,
                             .ac = ac,
                             .restart_interval = c.restart_interval,
                             .flat = c.flat},
                            3);
    spec.progressive = true;
    const std::string bytes = test::build_jpeg(spec);
    const std::string path = (dir / "progressive.jpg").string();
    test::write_file(path, bytes);
    const JpegReader reader(path);
    ASSERT_TRUE(reader.progressive());
    // Far below libjpeg's two bytes per pixel and component.
    EXPECT_LT(reader.decode_bytes(8), PROGRESSIVE_DC_MIN_BYTES / 4);
    expect_same_as_libjpeg(dir, bytes);

    // Cut inside the DC scan, inside the last AC scan (stepped over, not decoded), and
    // just before the end marker: each must fail.
    const std::size_t second_scan = bytes.find("\xFF\xDA", bytes.find("\xFF\xDA") + 2);
    for (const std::size_t cut : {second_scan - 100, bytes.size() - 200, bytes.size() - 2}) {
      std::string error;
      EXPECT_FALSE(ours(dir, bytes.substr(0, cut), &error)) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace nimbrel
