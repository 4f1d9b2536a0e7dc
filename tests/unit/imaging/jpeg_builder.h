// Baseline JPEG files written symbol by symbol, for tests that need what no encoder
// writes: Huffman tables of any shape, any sampling factors, blocks that end without an
// end-of-block code, DC values that overflow, and headers damaged on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace nimbrel::test {

// A Huffman table as a DHT segment holds it: code counts per length and symbols.
struct HuffSpec {
  std::array<std::uint8_t, 17> bits{};  // bits[len], len 1..16
  std::vector<std::uint8_t> values;
  // The table giving each (symbol, code length) pair, canonical codes in order.
  static HuffSpec from_lengths(std::vector<std::pair<std::uint8_t, int>> lengths);
  // Every symbol in `symbols` with a random code length of 2..16, the lengths
  // lengthened until the code is complete-minus-one (no all-ones code).
  static HuffSpec random(const std::vector<std::uint8_t>& symbols, std::mt19937& rng);
};

// The 162 AC symbols of 8-bit data: end of block, ZRL and run/size for sizes 1..10.
std::vector<std::uint8_t> all_ac_symbols();

struct AcCode {
  int run = 0;
  int value = 0;  // 0 with run 0: end of block; 0 with run 15: ZRL
};

// One 8x8 block's entropy-coded content.
struct Block {
  int dc_diff = 0;
  std::vector<AcCode> ac;  // as coded: a block may end by filling up, without end of block
};

struct FrameComponent {
  int h = 1, v = 1;
  int quant = 0, dc = 0, ac = 0;  // table numbers
};

struct JpegSpec {
  int width = 16, height = 16;
  std::vector<FrameComponent> components{{}};
  std::vector<std::array<std::uint16_t, 64>> quant;  // 16-bit entries are written as such
  std::vector<HuffSpec> dc_tables, ac_tables;
  unsigned restart_interval = 0;
  // Progressive: one DC scan of all components, then per component one AC scan in
  // which every block is an end of block (the AC codes of `block` are not used).
  bool progressive = false;
  // Makes the content of block `index` (counted over the whole scan, in coding
  // order) of scan component `component`.
  std::function<Block(int component, int index)> block;
};

// The file: SOI, DQT, SOF0 (SOF2), DHT, optional DRI, the scans, EOI.
std::string build_jpeg(const JpegSpec& spec);

// Random but valid block content: DC differences of categories up to `max_dc_category`,
// AC symbols whose runs and sizes cover the table, ZRLs with probability `zrl_share`.
Block random_block(std::mt19937& rng, int max_dc_category, double zrl_share);

// libjpeg's own decode at 1/8 scale as RGB, as strict as the thumbnails: a warning is
// an error. The file is fed in small chunks so that libjpeg-turbo always takes its exact
// Huffman decoder (its fast one lets a code that is in no table pass as a zero).
// Nothing when libjpeg refuses the file; `error` then tells why.
std::optional<cv::Mat> libjpeg_eighth_strict(const std::string& bytes,
                                             std::string* error = nullptr);

}  // namespace nimbrel::test
