#include "imaging/jpeg_dc_decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/image_io.h"

namespace nimbrel {

namespace {

// Bits looked up at once. Nearly every code plus its magnitude bits fits in 11; the
// tables (8 KB each) stay in the first-level cache.
constexpr int LOOKAHEAD = 11;

[[noreturn]] void corrupt(const std::string& what) { throw ImageError(what); }

// A Huffman table in canonical form, with a lookup table over the next LOOKAHEAD bits.
// 0 in the lookup table means the next code is longer than LOOKAHEAD bits (or invalid)
// and is decoded slowly.
//
// DC entries: code length | symbol << 5.
//
// AC entries are for stepping over coefficients, whose values are never needed, so an
// entry covers every whole symbol (code and magnitude bits) that fits in the LOOKAHEAD
// bits — often two or three — or, when even the first does not fit with its magnitude
// bits, that first symbol alone:
//   bits 0-4    bits taken by all the symbols
//   bits 5-11   coefficients they advance, not counting an end of block
//   bit 12      the last of them ends the block
//   bits 13-17  bits taken by the first symbol alone
//   bits 18-24  coefficients the first symbol advances (END_OF_BLOCK if it ends it)
struct HuffTable {
  static constexpr int END_OF_BLOCK = 64;
  static constexpr std::uint32_t ENDS_BLOCK = 1u << 12;
  std::array<std::uint32_t, 1 << LOOKAHEAD> fast{};
  std::array<std::int32_t, 18> maxcode{};
  std::array<std::int32_t, 17> valoffset{};
  std::array<std::uint8_t, 256> huffval{};
  int symbols = 0;

  // False for a table libjpeg would refuse ("Bogus Huffman table definition").
  bool build(const JHUFF_TBL& table, bool dc) {
    std::array<std::uint8_t, 257> sizes{};
    int p = 0;
    for (int len = 1; len <= 16; ++len) {
      for (int i = 0; i < table.bits[len]; ++i) {
        if (p >= 256) return false;
        sizes[p++] = static_cast<std::uint8_t>(len);
      }
    }
    symbols = p;
    std::array<std::uint32_t, 256> codes{};
    std::uint32_t code = 0;
    int size = sizes[0];
    p = 0;
    while (sizes[p] != 0) {
      while (sizes[p] == size) codes[p++] = code++;
      if (code >= (1u << size)) return false;
      code <<= 1;
      ++size;
    }
    p = 0;
    for (int len = 1; len <= 16; ++len) {
      if (table.bits[len] != 0) {
        valoffset[len] = p - static_cast<std::int32_t>(codes[p]);
        p += table.bits[len];
        maxcode[len] = static_cast<std::int32_t>(codes[p - 1]);
      } else {
        maxcode[len] = -1;
      }
    }
    maxcode[17] = 0x7FFFFFFF;
    std::copy(std::begin(table.huffval), std::end(table.huffval), huffval.begin());
    if (dc) {
      for (int i = 0; i < symbols; ++i) {
        if (huffval[i] > 15) return false;
      }
      for (int i = 0; i < symbols; ++i) {
        const int len = sizes[i];
        if (len > LOOKAHEAD) continue;
        const int shift = LOOKAHEAD - len;
        const std::uint32_t first = codes[i] << shift;
        for (std::uint32_t j = 0; j < (1u << shift); ++j) fast[first + j] = len | huffval[i] << 5;
      }
    } else {
      for (std::uint32_t index = 0; index < fast.size(); ++index) fast[index] = ac_entry(index);
    }
    return true;
  }

  // Bits taken (code and magnitude) and coefficients advanced by AC symbol `sym` with
  // a code of `len` bits. As in libjpeg, a zero magnitude with a run other than 15
  // ends the block.
  static std::pair<int, int> ac_step(int sym, int len) {
    const int run = sym >> 4, magnitude = sym & 15;
    if (magnitude != 0) return {len + magnitude, run + 1};
    return {len, run == 15 ? 16 : END_OF_BLOCK};
  }

  // The symbol whose code starts the `avail` bits of `bits`, with its length; -1 when
  // no code of at most `avail` bits does.
  int match(std::uint32_t bits, int avail, int& len) const {
    for (len = 1; len <= avail; ++len) {
      const auto code = static_cast<std::int32_t>(bits >> (avail - len));
      if (code <= maxcode[len]) {
        const int index = code + valoffset[len];
        return index >= 0 && index < symbols ? huffval[index] : -1;
      }
    }
    return -1;
  }

  std::uint32_t ac_entry(std::uint32_t index) const {
    int len = 0;
    const int first = match(index, LOOKAHEAD, len);
    if (first < 0) return 0;
    const auto [first_bits, first_advance] = ac_step(first, len);
    const std::uint32_t first_part = static_cast<std::uint32_t>(first_bits) << 13 |
                                     static_cast<std::uint32_t>(first_advance) << 18;
    if (first_bits > LOOKAHEAD)
      return first_part | static_cast<std::uint32_t>(first_bits) | first_advance << 5;
    int used = 0, advance = 0;
    bool ends = false;
    while (!ends && used < LOOKAHEAD) {
      const int avail = LOOKAHEAD - used;
      const int sym = match(index & ((1u << avail) - 1), avail, len);
      if (sym < 0) break;
      const auto [bits, step] = ac_step(sym, len);
      if (bits > avail) break;
      used += bits;
      if (step == END_OF_BLOCK) {
        ends = true;
      } else {
        advance += step;
      }
    }
    return first_part | static_cast<std::uint32_t>(used) |
           static_cast<std::uint32_t>(advance) << 5 | (ends ? ENDS_BLOCK : 0);
  }
};

// The entropy-coded data of one scan, with byte stuffing removed, read bit by bit.
// The data between two markers (a restart interval, or the whole scan) is a segment;
// when one ends the reader hands out zero bits and remembers how many, so that using
// any of them — data that ends too early — is caught.
//
// `acc` holds the next `bits` bits at its top. The decoding loops copy both into locals
// and store them back around refills, so that they stay in registers.
class BitReader {
 public:
  explicit BitReader(ByteSource& source) : source_(source), clean_(CAPACITY + SLACK) {}

  std::uint64_t acc = 0;
  int bits = 0;

  // At least 56 bits in hand afterwards.
  void refill() {
    if (pos_ + 8 <= len_) {
      std::uint64_t v;
      std::memcpy(&v, clean_.data() + pos_, 8);
      v = __builtin_bswap64(v);
      acc |= v >> bits;
      const int bytes = (63 - bits) >> 3;
      pos_ += static_cast<std::size_t>(bytes);
      bits += bytes * 8;
      return;
    }
    refill_slow();
  }

  // Ends the current segment: fails when it used bits it did not have, then reads on
  // to the marker after it. Returns that marker, or -1 at the end of the file.
  int end_segment() {
    if (padding_bits_ > bits) corrupt("Corrupt JPEG data: premature end of data segment");
    while (!segment_done_) {
      pos_ = len_;
      fill_clean();
    }
    return eof_ ? -1 : marker_;
  }

  // Starts the segment after a restart marker.
  void next_segment() {
    acc = 0;
    bits = 0;
    pos_ = len_ = 0;
    padding_bits_ = 0;
    segment_done_ = false;
  }

 private:
  static constexpr std::size_t CAPACITY = 64 * 1024;
  static constexpr std::size_t SLACK = 16;

  void refill_slow() {
    if (!segment_done_) fill_clean();
    if (pos_ + 8 <= len_) {
      refill();
      return;
    }
    while (bits <= 56) {
      std::uint64_t byte = 0;
      if (pos_ < len_) {
        byte = clean_[pos_++];
      } else {
        padding_bits_ += 8;
      }
      acc |= byte << (56 - bits);
      bits += 8;
    }
  }

  // One more byte of the file, or -1 at its end.
  int raw_byte() {
    if (raw_ == raw_end_ && !next_raw()) return -1;
    return *raw_++;
  }

  bool next_raw() {
    const auto [data, size] = source_.next();
    raw_ = data;
    raw_end_ = data + size;
    return size != 0;
  }

  // Moves what is left to the front and unstuffs more of the segment behind it.
  void fill_clean() {
    std::memmove(clean_.data(), clean_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < CAPACITY && !segment_done_) {
      if (raw_ == raw_end_ && !next_raw()) {
        segment_done_ = eof_ = true;
        break;
      }
      const std::size_t n = std::min<std::size_t>(CAPACITY - len_, raw_end_ - raw_);
      const auto* ff = static_cast<const unsigned char*>(std::memchr(raw_, 0xFF, n));
      const std::size_t run = ff != nullptr ? static_cast<std::size_t>(ff - raw_) : n;
      std::memcpy(clean_.data() + len_, raw_, run);
      len_ += run;
      raw_ += run;
      if (ff == nullptr) continue;
      ++raw_;
      int b;
      while ((b = raw_byte()) == 0xFF) {
      }
      if (b < 0) {
        segment_done_ = eof_ = true;
      } else if (b == 0) {
        clean_[len_++] = 0xFF;
      } else {
        marker_ = b;
        segment_done_ = true;
      }
    }
    std::memset(clean_.data() + len_, 0, SLACK);
  }

  ByteSource& source_;
  const unsigned char* raw_ = nullptr;
  const unsigned char* raw_end_ = nullptr;
  std::vector<unsigned char> clean_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  int padding_bits_ = 0;
  bool segment_done_ = false, eof_ = false;
  int marker_ = 0;
};

// The symbol of a code longer than LOOKAHEAD bits. Needs 16 bits in hand.
int decode_slow(BitReader& in, const HuffTable& table) {
  int len = LOOKAHEAD + 1;
  auto code = static_cast<std::int32_t>(in.acc >> (64 - len));
  while (code > table.maxcode[len]) {
    if (++len > 16) corrupt("Corrupt JPEG data: bad Huffman code");
    code = static_cast<std::int32_t>(in.acc >> (64 - len));
  }
  in.acc <<= len;
  in.bits -= len;
  const int index = code + table.valoffset[len];
  if (index < 0 || index >= table.symbols) corrupt("Corrupt JPEG data: bad Huffman code");
  return table.huffval[index];
}

// The DC difference of the next block.
int decode_dc(BitReader& in, const HuffTable& table) {
  if (in.bits < 32) in.refill();
  const std::uint32_t entry = table.fast[in.acc >> (64 - LOOKAHEAD)];
  int magnitude;
  if (entry != 0) {
    in.acc <<= entry & 31;
    in.bits -= static_cast<int>(entry & 31);
    magnitude = static_cast<int>(entry >> 5);
  } else {
    magnitude = decode_slow(in, table);
  }
  if (magnitude == 0) return 0;
  const auto r = static_cast<int>(in.acc >> (64 - magnitude));
  in.acc <<= magnitude;
  in.bits -= magnitude;
  return r < (1 << (magnitude - 1)) ? r - (1 << magnitude) + 1 : r;
}

// Steps over the 63 AC coefficients of a block.
void skip_ac(BitReader& in, const HuffTable& table) {
  std::uint64_t acc = in.acc;
  int bits = in.bits;
  const std::uint32_t* const fast = table.fast.data();
  for (int k = 1; k < 64;) {
    if (bits < 32) {
      in.acc = acc;
      in.bits = bits;
      in.refill();
      acc = in.acc;
      bits = in.bits;
    }
    const std::uint32_t entry = fast[acc >> (64 - LOOKAHEAD)];
    if (entry != 0) {
      const int advance = static_cast<int>((entry >> 5) & 127);
      // All the entry's symbols belong to this block only if it has not filled up
      // before the last of them; otherwise the rest are the next block's DC code.
      if (k + advance < 64) {
        acc <<= entry & 31;
        bits -= static_cast<int>(entry & 31);
        if (entry & HuffTable::ENDS_BLOCK) break;
        k += advance;
      } else {
        acc <<= (entry >> 13) & 31;
        bits -= static_cast<int>((entry >> 13) & 31);
        k += static_cast<int>(entry >> 18);
      }
      continue;
    }
    in.acc = acc;
    in.bits = bits;
    const auto [taken, step] = HuffTable::ac_step(decode_slow(in, table), 0);
    in.acc <<= taken;
    in.bits -= taken;
    acc = in.acc;
    bits = in.bits;
    k += step;
  }
  in.acc = acc;
  in.bits = bits;
}

// libjpeg's integer YCbCr -> RGB conversion, so that pixels come out as its decoder
// would give them.
struct ColourTables {
  std::array<int, 256> cr_r, cb_b, cr_g, cb_g;
  ColourTables() {
    constexpr int SCALEBITS = 16;
    constexpr std::int64_t ONE_HALF = std::int64_t{1} << (SCALEBITS - 1);
    const auto fix = [](double x) {
      return static_cast<std::int64_t>(x * (std::int64_t{1} << SCALEBITS) + 0.5);
    };
    for (int i = 0; i < 256; ++i) {
      const std::int64_t x = i - 128;
      cr_r[i] = static_cast<int>((fix(1.40200) * x + ONE_HALF) >> SCALEBITS);
      cb_b[i] = static_cast<int>((fix(1.77200) * x + ONE_HALF) >> SCALEBITS);
      cr_g[i] = static_cast<int>(-fix(0.71414) * x);
      cb_g[i] = static_cast<int>(-fix(0.34414) * x + ONE_HALF);
    }
  }
};

unsigned char clamp8(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

// One component's block averages, one sample per block of its MCU grid.
struct Plane {
  int h = 1, v = 1;  // sampling factors
  int width = 0, height = 0;
  int quant = 1;
  const HuffTable* dc = nullptr;
  const HuffTable* ac = nullptr;
  int predictor = 0;
  std::vector<unsigned char> samples;
};

}  // namespace

bool dc_decodable(const jpeg_decompress_struct& info) {
  if (info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
  if (info.Ss != 0 || info.Se != 63 || info.Ah != 0 || info.Al != 0) return false;
  if (info.unread_marker != 0 || info.comps_in_scan != info.num_components) return false;
  if (info.num_components == 3) {
    if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB) return false;
  } else if (info.num_components != 1 || info.jpeg_color_space != JCS_GRAYSCALE) {
    return false;
  }
  int hmax = 1, vmax = 1, blocks = 0;
  for (int i = 0; i < info.comps_in_scan; ++i) {
    const jpeg_component_info* c = info.cur_comp_info[i];
    if (c == nullptr || c->h_samp_factor < 1 || c->h_samp_factor > 4 || c->v_samp_factor < 1 ||
        c->v_samp_factor > 4) {
      return false;
    }
    if (c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || c->ac_tbl_no < 0 ||
        c->ac_tbl_no >= NUM_HUFF_TBLS || info.dc_huff_tbl_ptrs[c->dc_tbl_no] == nullptr ||
        info.ac_huff_tbl_ptrs[c->ac_tbl_no] == nullptr) {
      return false;
    }
    if (c->quant_tbl_no < 0 || c->quant_tbl_no >= NUM_QUANT_TBLS ||
        info.quant_tbl_ptrs[c->quant_tbl_no] == nullptr) {
      return false;
    }
    hmax = std::max(hmax, c->h_samp_factor);
    vmax = std::max(vmax, c->v_samp_factor);
    blocks += c->h_samp_factor * c->v_samp_factor;
  }
  if (info.comps_in_scan > 1 && blocks > 10) return false;
  for (int i = 0; i < info.comps_in_scan; ++i) {
    const jpeg_component_info* c = info.cur_comp_info[i];
    if (hmax % c->h_samp_factor != 0 || vmax % c->v_samp_factor != 0) return false;
  }
  return info.image_width > 0 && info.image_height > 0;
}

cv::Mat decode_dc_image(const jpeg_decompress_struct& info, ByteSource& rest) {
  if (!dc_decodable(info)) throw ImageError("JPEG layout not handled by the DC decoder");
  const int width = static_cast<int>(info.image_width);
  const int height = static_cast<int>(info.image_height);
  const int n = info.comps_in_scan;
  int hmax = 1, vmax = 1;
  for (int i = 0; i < n; ++i) {
    hmax = std::max(hmax, info.cur_comp_info[i]->h_samp_factor);
    vmax = std::max(vmax, info.cur_comp_info[i]->v_samp_factor);
  }

  std::array<HuffTable, NUM_HUFF_TBLS> dc_tables, ac_tables;
  std::array<bool, NUM_HUFF_TBLS> dc_built{}, ac_built{};
  std::array<Plane, 4> planes;
  // A scan of one component has no MCU padding: its blocks are its own 8x8 tiles.
  const bool interleaved = n > 1;
  const int mcus_x = interleaved ? (width + 8 * hmax - 1) / (8 * hmax) : (width + 7) / 8;
  const int mcus_y = interleaved ? (height + 8 * vmax - 1) / (8 * vmax) : (height + 7) / 8;
  for (int i = 0; i < n; ++i) {
    const jpeg_component_info* c = info.cur_comp_info[i];
    Plane& plane = planes[i];
    if (interleaved) {
      plane.h = c->h_samp_factor;
      plane.v = c->v_samp_factor;
    }
    plane.width = mcus_x * plane.h;
    plane.height = mcus_y * plane.v;
    plane.samples.assign(static_cast<std::size_t>(plane.width) * plane.height, 0);
    plane.quant = info.quant_tbl_ptrs[c->quant_tbl_no]->quantval[0];
    if (!dc_built[c->dc_tbl_no]) {
      if (!dc_tables[c->dc_tbl_no].build(*info.dc_huff_tbl_ptrs[c->dc_tbl_no], true)) {
        corrupt("Bogus Huffman table definition");
      }
      dc_built[c->dc_tbl_no] = true;
    }
    if (!ac_built[c->ac_tbl_no]) {
      if (!ac_tables[c->ac_tbl_no].build(*info.ac_huff_tbl_ptrs[c->ac_tbl_no], false)) {
        corrupt("Bogus Huffman table definition");
      }
      ac_built[c->ac_tbl_no] = true;
    }
    plane.dc = &dc_tables[c->dc_tbl_no];
    plane.ac = &ac_tables[c->ac_tbl_no];
  }

  BitReader in(rest);
  const unsigned restart_interval = info.restart_interval;
  unsigned mcus_left = restart_interval;
  int next_restart = 0;
  for (int my = 0; my < mcus_y; ++my) {
    for (int mx = 0; mx < mcus_x; ++mx) {
      if (restart_interval != 0) {
        if (mcus_left == 0) {
          const int marker = in.end_segment();
          if (marker != JPEG_RST0 + next_restart) {
            corrupt(marker < 0 ? "Premature end of JPEG file"
                               : "Corrupt JPEG data: found marker " + std::to_string(marker) +
                                     " instead of RST" + std::to_string(next_restart));
          }
          next_restart = (next_restart + 1) & 7;
          in.next_segment();
          for (int i = 0; i < n; ++i) planes[i].predictor = 0;
          mcus_left = restart_interval;
        }
        --mcus_left;
      }
      for (int i = 0; i < n; ++i) {
        Plane& plane = planes[i];
        for (int by = 0; by < plane.v; ++by) {
          unsigned char* row =
              plane.samples.data() + static_cast<std::size_t>(my * plane.v + by) * plane.width;
          for (int bx = 0; bx < plane.h; ++bx) {
            // Wrapping, not overflowing, on nonsense data.
            plane.predictor = static_cast<int>(static_cast<unsigned>(plane.predictor) +
                                               static_cast<unsigned>(decode_dc(in, *plane.dc)));
            // The block average, as libjpeg's 1x1 inverse DCT gives it.
            const std::int64_t average = (std::int64_t{plane.predictor} * plane.quant + 4) >> 3;
            row[mx * plane.h + bx] =
                static_cast<unsigned char>(std::clamp<std::int64_t>(average + 128, 0, 255));
            skip_ac(in, *plane.ac);
          }
        }
      }
    }
  }
  if (in.end_segment() < 0) corrupt("Premature end of JPEG file");

  const int out_w = (width + 7) / 8, out_h = (height + 7) / 8;
  cv::Mat out(out_h, out_w, CV_8UC3);
  static const ColourTables colour;
  const bool ycc = n == 3 && info.jpeg_color_space == JCS_YCbCr;
  std::array<std::vector<int>, 3> column_of;
  for (int i = 0; i < n; ++i) {
    column_of[i].resize(out_w);
    for (int x = 0; x < out_w; ++x) {
      column_of[i][x] = std::min(planes[i].width - 1, x * planes[i].h / hmax);
    }
  }
  // Components are stored in scan order; the colour order is the frame's.
  std::array<int, 3> plane_of{0, 0, 0};
  if (n == 3) {
    for (int i = 0; i < 3; ++i) plane_of[info.cur_comp_info[i]->component_index] = i;
  }
  for (int y = 0; y < out_h; ++y) {
    const unsigned char* rows[3];
    for (int c = 0; c < 3; ++c) {
      const Plane& plane = planes[plane_of[c]];
      const int py = std::min(plane.height - 1, y * plane.v / vmax);
      rows[c] = plane.samples.data() + static_cast<std::size_t>(py) * plane.width;
    }
    unsigned char* o = out.ptr<unsigned char>(y);
    for (int x = 0; x < out_w; ++x, o += 3) {
      const int a = rows[0][column_of[plane_of[0]][x]];
      const int b = rows[1][column_of[plane_of[1]][x]];
      const int c = rows[2][column_of[plane_of[2]][x]];
      if (ycc) {
        o[0] = clamp8(a + colour.cr_r[c]);
        o[1] = clamp8(a + ((colour.cb_g[b] + colour.cr_g[c]) >> 16));
        o[2] = clamp8(a + colour.cb_b[b]);
      } else {
        o[0] = static_cast<unsigned char>(a);
        o[1] = static_cast<unsigned char>(b);
        o[2] = static_cast<unsigned char>(c);
      }
    }
  }
  return out;
}

}  // namespace nimbrel
