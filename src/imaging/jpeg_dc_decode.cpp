#include "imaging/jpeg_dc_decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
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
// bits, that first symbol alone. The fields, low bits first:
//   ALL_BITS       bits taken by all the symbols
//   ALL_ADVANCE    coefficients they advance, not counting an end of block
//   ENDS_BLOCK     the last of them ends the block
//   FIRST_BITS     bits taken by the first symbol alone
//   FIRST_ADVANCE  coefficients the first symbol advances (END_OF_BLOCK if it ends it)
// Symbols are only gathered while their advance stays below a block's 63 coefficients
// (a 1-bit ZRL code would otherwise let eleven of them add up to 176), so every field
// holds its largest value; the static_asserts below check the widths.
struct HuffTable {
  static constexpr int END_OF_BLOCK = 64;
  static constexpr int MAX_ADVANCE = 63;
  static constexpr int ALL_BITS_WIDTH = 5, ADVANCE_WIDTH = 7, FIRST_BITS_WIDTH = 5;
  static constexpr int ALL_ADVANCE_SHIFT = ALL_BITS_WIDTH;
  static constexpr int ENDS_BLOCK_SHIFT = ALL_ADVANCE_SHIFT + ADVANCE_WIDTH;
  static constexpr int FIRST_BITS_SHIFT = ENDS_BLOCK_SHIFT + 1;
  static constexpr int FIRST_ADVANCE_SHIFT = FIRST_BITS_SHIFT + FIRST_BITS_WIDTH;
  static constexpr std::uint32_t ENDS_BLOCK = 1u << ENDS_BLOCK_SHIFT;
  static constexpr std::uint32_t BITS_MASK = (1u << ALL_BITS_WIDTH) - 1;
  static constexpr std::uint32_t ADVANCE_MASK = (1u << ADVANCE_WIDTH) - 1;
  // The longest symbol: a 16-bit code with 15 magnitude bits (DC entries hold a code
  // length and a DC category of at most 15 in the same layout).
  static constexpr int MAX_SYMBOL_BITS = 16 + 15;
  static_assert(LOOKAHEAD <= static_cast<int>(BITS_MASK), "ALL_BITS too narrow");
  static_assert(MAX_SYMBOL_BITS < (1 << ALL_BITS_WIDTH), "a lone long symbol must fit ALL_BITS");
  static_assert(MAX_SYMBOL_BITS < (1 << FIRST_BITS_WIDTH), "FIRST_BITS too narrow");
  static_assert(MAX_ADVANCE <= static_cast<int>(ADVANCE_MASK), "ALL_ADVANCE too narrow");
  static_assert(END_OF_BLOCK <= static_cast<int>(ADVANCE_MASK), "FIRST_ADVANCE too narrow");
  static_assert(FIRST_ADVANCE_SHIFT + ADVANCE_WIDTH <= 32, "an entry must fit 32 bits");
  static_assert(15 << 5 < (1 << 16), "DC entries must fit");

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
    const std::uint32_t first_part = static_cast<std::uint32_t>(first_bits) << FIRST_BITS_SHIFT |
                                     static_cast<std::uint32_t>(first_advance)
                                         << FIRST_ADVANCE_SHIFT;
    if (first_bits > LOOKAHEAD) {
      // Longer than the lookahead: an advance of END_OF_BLOCK sends skip_ac to the
      // FIRST fields, which step over this one symbol.
      return first_part | static_cast<std::uint32_t>(first_bits) |
             static_cast<std::uint32_t>(END_OF_BLOCK) << ALL_ADVANCE_SHIFT;
    }
    int used = 0, advance = 0;
    bool ends = false;
    while (!ends && used < LOOKAHEAD) {
      const int avail = LOOKAHEAD - used;
      const int sym = match(index & ((1u << avail) - 1), avail, len);
      if (sym < 0) break;
      const auto [bits, step] = ac_step(sym, len);
      if (bits > avail) break;
      if (step == END_OF_BLOCK) {
        ends = true;
      } else if (advance + step > MAX_ADVANCE) {
        break;
      } else {
        advance += step;
      }
      used += bits;
    }
    return first_part | static_cast<std::uint32_t>(used) |
           static_cast<std::uint32_t>(advance) << ALL_ADVANCE_SHIFT | (ends ? ENDS_BLOCK : 0);
  }
};

// The entropy-coded data of one scan, with byte stuffing removed, read bit by bit.
// The data between two markers (a restart interval, or the whole scan) is a segment;
// when one ends the reader pads with zero bits so that lookups may peek past it, and
// counts them: taking any of them is reading past the data, which libjpeg reports at
// once. The decoder checks after every block (check_in_data), and a refill that finds
// padding already taken fails too, so the count stays below a few hundred bits.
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

  // Throws when a bit past the end of the segment's data has been taken.
  void check_in_data() const {
    if (padding_bits_ > bits) corrupt("Corrupt JPEG data: premature end of data segment");
  }

  // Ends the current segment: fails when it used bits it did not have, then reads on
  // to the marker after it. Returns that marker, or -1 at the end of the file.
  // `unused`, when given, gets the number of whole bytes of data the decoder never
  // reached (libjpeg's "extraneous bytes before marker").
  int end_segment(std::int64_t* unused = nullptr) {
    check_in_data();
    std::int64_t left = (bits - padding_bits_) / 8 + static_cast<std::int64_t>(len_ - pos_);
    while (!segment_done_) {
      pos_ = len_;
      fill_clean();
      left += static_cast<std::int64_t>(len_);
    }
    if (unused != nullptr) *unused = left;
    return eof_ ? -1 : marker_;
  }

  // One byte of the file right after the marker end_segment() returned (for reading the
  // marker's segment); -1 at the end of the file.
  int marker_byte() { return eof_ ? -1 : raw_byte(); }

  // Starts the segment after a restart marker, or the data after a scan header.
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
    check_in_data();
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
      const int advance =
          static_cast<int>((entry >> HuffTable::ALL_ADVANCE_SHIFT) & HuffTable::ADVANCE_MASK);
      // All the entry's symbols belong to this block only if it has not filled up
      // before the last of them; otherwise the rest are the next block's DC code.
      if (k + advance < 64) {
        const int taken = static_cast<int>(entry & HuffTable::BITS_MASK);
        acc <<= taken;
        bits -= taken;
        if (entry & HuffTable::ENDS_BLOCK) break;
        k += advance;
      } else {
        const int taken =
            static_cast<int>((entry >> HuffTable::FIRST_BITS_SHIFT) & HuffTable::BITS_MASK);
        acc <<= taken;
        bits -= taken;
        k += static_cast<int>(entry >> HuffTable::FIRST_ADVANCE_SHIFT);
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
  int h = 1, v = 1;  // blocks per MCU across and down
  int width = 0, height = 0;
  // As libjpeg keeps its dequantisation multipliers: 16 bits, signed.
  std::int16_t quant = 1;
  const HuffTable* dc = nullptr;
  const HuffTable* ac = nullptr;
  int predictor = 0;
  std::vector<unsigned char> samples;
  int component_index = 0;  // in the frame, which fixes the colour order
};

// The scan's planes, in scan order, and the MCU grid they share.
struct ScanPlanes {
  std::array<Plane, 4> planes;
  std::array<HuffTable, NUM_HUFF_TBLS> dc_tables, ac_tables;
  int count = 0;
  int mcus_x = 0, mcus_y = 0;
  int hmax = 1, vmax = 1;  // of the scan: 1 when it holds a single component
};

// libjpeg's 1x1 inverse DCT of a block whose DC coefficient is the running `predictor`:
// the coefficient is stored in 16 bits, scaled by the 16-bit multiplier, divided by 8
// with rounding, and mapped through libjpeg's range-limit table, which clamps values
// within +-512 of mid-grey and wraps the rest (RANGE_MASK).
unsigned char block_average(int predictor, std::int16_t quant) {
  const auto coef = static_cast<std::int16_t>(static_cast<std::uint16_t>(predictor));
  const std::int32_t scaled = (std::int32_t{coef} * quant + 4) >> 3;
  const std::int32_t wrapped = ((scaled & 1023) ^ 512) - 512;
  return static_cast<unsigned char>(std::clamp(wrapped + 128, 0, 255));
}

// Step 1: the MCU grid, a zeroed plane per component and its Huffman tables.
void prepare_planes(const jpeg_decompress_struct& info, ScanPlanes& scan) {
  const int width = static_cast<int>(info.image_width);
  const int height = static_cast<int>(info.image_height);
  scan.count = info.comps_in_scan;
  // A scan of one component has no MCU: its blocks are its own 8x8 tiles, whatever the
  // sampling factors say (a grey file may well declare 2x2).
  const bool interleaved = scan.count > 1;
  if (interleaved) {
    for (int i = 0; i < scan.count; ++i) {
      scan.hmax = std::max(scan.hmax, info.cur_comp_info[i]->h_samp_factor);
      scan.vmax = std::max(scan.vmax, info.cur_comp_info[i]->v_samp_factor);
    }
  }
  scan.mcus_x = (width + 8 * scan.hmax - 1) / (8 * scan.hmax);
  scan.mcus_y = (height + 8 * scan.vmax - 1) / (8 * scan.vmax);
  std::array<bool, NUM_HUFF_TBLS> dc_built{}, ac_built{};
  for (int i = 0; i < scan.count; ++i) {
    const jpeg_component_info* c = info.cur_comp_info[i];
    Plane& plane = scan.planes[i];
    if (interleaved) {
      plane.h = c->h_samp_factor;
      plane.v = c->v_samp_factor;
    }
    plane.component_index = c->component_index;
    plane.width = scan.mcus_x * plane.h;
    plane.height = scan.mcus_y * plane.v;
    plane.samples.assign(static_cast<std::size_t>(plane.width) * plane.height, 0);
    plane.quant = static_cast<std::int16_t>(info.quant_tbl_ptrs[c->quant_tbl_no]->quantval[0]);
    if (!dc_built[c->dc_tbl_no]) {
      if (!scan.dc_tables[c->dc_tbl_no].build(*info.dc_huff_tbl_ptrs[c->dc_tbl_no], true)) {
        corrupt("Bogus Huffman table definition");
      }
      dc_built[c->dc_tbl_no] = true;
    }
    if (!ac_built[c->ac_tbl_no]) {
      if (!scan.ac_tables[c->ac_tbl_no].build(*info.ac_huff_tbl_ptrs[c->ac_tbl_no], false)) {
        corrupt("Bogus Huffman table definition");
      }
      ac_built[c->ac_tbl_no] = true;
    }
    plane.dc = &scan.dc_tables[c->dc_tbl_no];
    plane.ac = &scan.ac_tables[c->ac_tbl_no];
  }
}

// Ends a segment whose data should all have been used, and returns the marker after
// it. libjpeg reports unused data before a marker it reads inside the image
// ("extraneous bytes") unless its read-ahead, up to 7 bytes past the last bit it used,
// had already reached that marker; so 8 or more unused bytes are always an error for
// it, and are one here, while fewer are let pass.
int end_used_segment(BitReader& in) {
  constexpr std::int64_t LIBJPEG_READ_AHEAD = 7;
  std::int64_t unused = 0;
  const int marker = in.end_segment(&unused);
  if (marker >= 0 && unused > LIBJPEG_READ_AHEAD) {
    corrupt("Corrupt JPEG data: " + std::to_string(unused) + " extraneous bytes before marker " +
            std::to_string(marker));
  }
  return marker;
}

// At a restart point: the marker must be the next RSTn in turn.
void expect_restart(BitReader& in, int expected) {
  const int marker = end_used_segment(in);
  if (marker != JPEG_RST0 + expected) {
    corrupt(marker < 0 ? "Premature end of JPEG file"
                       : "Corrupt JPEG data: found marker " + std::to_string(marker) +
                             " instead of RST" + std::to_string(expected));
  }
  in.next_segment();
}

// The blocks of one MCU: each one's DC into its plane, its AC stepped over.
void decode_mcu(BitReader& in, ScanPlanes& scan, int mx, int my) {
  for (int i = 0; i < scan.count; ++i) {
    Plane& plane = scan.planes[i];
    for (int by = 0; by < plane.v; ++by) {
      unsigned char* row =
          plane.samples.data() + static_cast<std::size_t>(my * plane.v + by) * plane.width;
      for (int bx = 0; bx < plane.h; ++bx) {
        // Wrapping, not overflowing, on nonsense data, as libjpeg does.
        plane.predictor = static_cast<int>(static_cast<unsigned>(plane.predictor) +
                                           static_cast<unsigned>(decode_dc(in, *plane.dc)));
        row[mx * plane.h + bx] = block_average(plane.predictor, plane.quant);
        skip_ac(in, *plane.ac);
        in.check_in_data();
      }
    }
  }
}

// Step 2: the entropy-coded data, MCU by MCU, with its restart markers, up to the
// marker that ends the scan.
void decode_scan(const jpeg_decompress_struct& info, ScanPlanes& scan, ByteSource& rest) {
  BitReader in(rest);
  const unsigned restart_interval = info.restart_interval;
  unsigned mcus_left = restart_interval;
  int next_restart = 0;
  for (int my = 0; my < scan.mcus_y; ++my) {
    for (int mx = 0; mx < scan.mcus_x; ++mx) {
      if (restart_interval != 0) {
        if (mcus_left == 0) {
          expect_restart(in, next_restart);
          next_restart = (next_restart + 1) & 7;
          for (int i = 0; i < scan.count; ++i) scan.planes[i].predictor = 0;
          mcus_left = restart_interval;
        }
        --mcus_left;
      }
      decode_mcu(in, scan, mx, my);
    }
  }
  // Every block has its bits (end_segment checks that); a file that ends here without
  // its closing marker holds the whole picture, and libjpeg reads it the same way.
  in.end_segment();
}

// Step 3: the planes as RGB pixels, one per block of the image, chroma repeated over
// the pixels it covers and converted as libjpeg converts it.
cv::Mat planes_to_rgb(const jpeg_decompress_struct& info, const ScanPlanes& scan) {
  const int out_w = static_cast<int>((info.image_width + 7) / 8);
  const int out_h = static_cast<int>((info.image_height + 7) / 8);
  cv::Mat out(out_h, out_w, CV_8UC3);
  static const ColourTables colour;
  const int n = scan.count;
  const bool ycc = n == 3 && info.jpeg_color_space == JCS_YCbCr;
  std::array<std::vector<int>, 3> column_of;
  for (int i = 0; i < n; ++i) {
    const Plane& plane = scan.planes[i];
    column_of[i].resize(out_w);
    for (int x = 0; x < out_w; ++x) {
      column_of[i][x] = std::min(plane.width - 1, x * plane.h / scan.hmax);
    }
  }
  // Components are stored in scan order; the colour order is the frame's.
  std::array<int, 3> plane_of{0, 0, 0};
  if (n == 3) {
    for (int i = 0; i < 3; ++i) plane_of[scan.planes[i].component_index] = i;
  }
  for (int y = 0; y < out_h; ++y) {
    const unsigned char* rows[3];
    for (int c = 0; c < 3; ++c) {
      const Plane& plane = scan.planes[plane_of[c]];
      const int py = std::min(plane.height - 1, y * plane.v / scan.vmax);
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

// ---- Progressive files: the DC scans only ----

// What a progressive file's scans have delivered so far, and the tables and restart
// interval in force, as libjpeg's input controller tracks them.
struct Progression {
  ScanPlanes frame;  // one plane per frame component, in frame order
  std::array<std::vector<std::int16_t>, 4> coefs;
  // Per component and coefficient, the Al of the last scan that coded it; -1 for none.
  std::array<std::array<int, 64>, 4> coef_bits;
  std::array<bool, 4> quant_latched{};
  std::array<JHUFF_TBL, NUM_HUFF_TBLS> dc_specs{}, ac_specs{};
  std::array<bool, NUM_HUFF_TBLS> dc_defined{}, ac_defined{};
  std::array<int, NUM_QUANT_TBLS> quant0{};  // first entry of each table; -1 if undefined
  std::array<int, 4> quant_no{};             // per frame component
  std::array<int, 4> component_id{};
  std::array<int, 4> width_in_blocks{}, height_in_blocks{};
  unsigned restart_interval = 0;
  // The scan being read.
  int comps_in_scan = 0;
  std::array<int, 4> scan_comp{};  // frame indexes
  std::array<int, 4> scan_dc{}, scan_ac{};
  int Ss = 0, Se = 0, Ah = 0, Al = 0;
};

// Step 1 for a progressive file: the frame's planes and what the headers up to the
// first scan defined.
void prepare_progression(const jpeg_decompress_struct& info, Progression& p) {
  const int n = info.num_components;
  ScanPlanes& frame = p.frame;
  frame.count = n;
  if (n > 1) {
    frame.hmax = info.max_h_samp_factor;
    frame.vmax = info.max_v_samp_factor;
  }
  const int width = static_cast<int>(info.image_width);
  const int height = static_cast<int>(info.image_height);
  frame.mcus_x = (width + 8 * frame.hmax - 1) / (8 * frame.hmax);
  frame.mcus_y = (height + 8 * frame.vmax - 1) / (8 * frame.vmax);
  for (int ci = 0; ci < n; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    Plane& plane = frame.planes[ci];
    if (n > 1) {
      plane.h = c.h_samp_factor;
      plane.v = c.v_samp_factor;
    }
    plane.component_index = ci;
    plane.width = frame.mcus_x * plane.h;
    plane.height = frame.mcus_y * plane.v;
    p.coefs[ci].assign(static_cast<std::size_t>(plane.width) * plane.height, 0);
    p.coef_bits[ci].fill(-1);
    p.quant_no[ci] = c.quant_tbl_no;
    p.component_id[ci] = c.component_id;
    p.width_in_blocks[ci] = static_cast<int>(c.width_in_blocks);
    p.height_in_blocks[ci] = static_cast<int>(c.height_in_blocks);
  }
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    p.quant0[t] = info.quant_tbl_ptrs[t] != nullptr ? info.quant_tbl_ptrs[t]->quantval[0] : -1;
  }
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (info.dc_huff_tbl_ptrs[t] != nullptr) {
      p.dc_specs[t] = *info.dc_huff_tbl_ptrs[t];
      p.dc_defined[t] = true;
    }
    if (info.ac_huff_tbl_ptrs[t] != nullptr) {
      p.ac_specs[t] = *info.ac_huff_tbl_ptrs[t];
      p.ac_defined[t] = true;
    }
  }
  p.restart_interval = info.restart_interval;
  p.comps_in_scan = info.comps_in_scan;
  for (int i = 0; i < info.comps_in_scan; ++i) {
    p.scan_comp[i] = info.cur_comp_info[i]->component_index;
    p.scan_dc[i] = info.cur_comp_info[i]->dc_tbl_no;
    p.scan_ac[i] = info.cur_comp_info[i]->ac_tbl_no;
  }
  p.Ss = info.Ss;
  p.Se = info.Se;
  p.Ah = info.Ah;
  p.Al = info.Al;
}

// The scan's parameters checked as libjpeg checks them (its progression warnings are
// errors here, as everywhere in this reader); its components' quantisers latched.
void start_progressive_scan(Progression& p) {
  const bool dc_band = p.Ss == 0;
  bool bad = p.Al > 13;
  if (dc_band) {
    bad = bad || p.Se != 0;
  } else {
    bad = bad || p.Ss > p.Se || p.Se > 63 || p.comps_in_scan != 1;
  }
  if (p.Ah != 0 && p.Al != p.Ah - 1) bad = true;
  if (bad) {
    corrupt("Invalid progressive parameters Ss=" + std::to_string(p.Ss) + " Se=" +
            std::to_string(p.Se) + " Ah=" + std::to_string(p.Ah) + " Al=" + std::to_string(p.Al));
  }
  int blocks = 0;
  for (int i = 0; i < p.comps_in_scan; ++i) {
    const int ci = p.scan_comp[i];
    blocks += p.frame.planes[ci].h * p.frame.planes[ci].v;
    if (!dc_band && p.coef_bits[ci][0] < 0) corrupt("Inconsistent progression sequence");
    for (int k = p.Ss; k <= p.Se; ++k) {
      const int expected = p.coef_bits[ci][k] < 0 ? 0 : p.coef_bits[ci][k];
      if (p.Ah != expected) corrupt("Inconsistent progression sequence");
      p.coef_bits[ci][k] = p.Al;
    }
    if (!p.quant_latched[ci]) {
      const int q = p.quant0[p.quant_no[ci]];
      if (q < 0) corrupt("Quantization table not defined");
      p.frame.planes[ci].quant = static_cast<std::int16_t>(q);
      p.quant_latched[ci] = true;
    }
    if (p.Ah == 0) {
      const int t = dc_band ? p.scan_dc[i] : p.scan_ac[i];
      if (!(dc_band ? p.dc_defined : p.ac_defined)[t]) corrupt("Huffman table not defined");
    }
  }
  if (p.comps_in_scan > 1 && blocks > 10)
    corrupt("Sampling factors too large for interleaved scan");
}

// A first DC scan or a DC refinement scan, block by block with its restart markers.
void decode_progressive_dc_scan(BitReader& in, Progression& p) {
  std::array<std::unique_ptr<HuffTable>, 4> tables;
  if (p.Ah == 0) {
    for (int i = 0; i < p.comps_in_scan; ++i) {
      tables[i] = std::make_unique<HuffTable>();
      if (!tables[i]->build(p.dc_specs[p.scan_dc[i]], true)) {
        corrupt("Bogus Huffman table definition");
      }
    }
  }
  std::array<int, 4> predictor{};
  const auto block = [&](int i, int bx, int by) {
    const int ci = p.scan_comp[i];
    std::int16_t& coef = p.coefs[ci][static_cast<std::size_t>(by) * p.frame.planes[ci].width + bx];
    if (p.Ah == 0) {
      const std::int64_t sum = std::int64_t{predictor[i]} + decode_dc(in, *tables[i]);
      if (sum > INT32_MAX || sum < INT32_MIN) corrupt("DCT coefficient out of range");
      predictor[i] = static_cast<int>(sum);
      coef = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(static_cast<std::uint32_t>(predictor[i]) << p.Al));
    } else {
      if (in.bits < 32) in.refill();
      const bool bit = (in.acc >> 63) != 0;
      in.acc <<= 1;
      in.bits -= 1;
      if (bit) coef = static_cast<std::int16_t>(coef | (1 << p.Al));
    }
    in.check_in_data();
  };
  const bool interleaved = p.comps_in_scan > 1;
  const int first = p.scan_comp[0];
  const int mcus_x = interleaved ? p.frame.mcus_x : p.width_in_blocks[first];
  const int mcus_y = interleaved ? p.frame.mcus_y : p.height_in_blocks[first];
  unsigned mcus_left = p.restart_interval;
  int next_restart = 0;
  for (int my = 0; my < mcus_y; ++my) {
    for (int mx = 0; mx < mcus_x; ++mx) {
      if (p.restart_interval != 0) {
        if (mcus_left == 0) {
          expect_restart(in, next_restart);
          next_restart = (next_restart + 1) & 7;
          predictor.fill(0);
          mcus_left = p.restart_interval;
        }
        --mcus_left;
      }
      if (!interleaved) {
        block(0, mx, my);
        continue;
      }
      for (int i = 0; i < p.comps_in_scan; ++i) {
        const Plane& plane = p.frame.planes[p.scan_comp[i]];
        for (int by = 0; by < plane.v; ++by) {
          for (int bx = 0; bx < plane.h; ++bx) block(i, mx * plane.h + bx, my * plane.v + by);
        }
      }
    }
  }
}

// The body of the marker segment whose marker was just read.
std::vector<unsigned char> read_segment(BitReader& in) {
  const int hi = in.marker_byte();
  const int lo = hi < 0 ? -1 : in.marker_byte();
  if (lo < 0) corrupt("Premature end of JPEG file");
  const int length = hi << 8 | lo;
  if (length < 2) corrupt("Bogus marker length");
  std::vector<unsigned char> body(static_cast<std::size_t>(length - 2));
  for (auto& b : body) {
    const int v = in.marker_byte();
    if (v < 0) corrupt("Premature end of JPEG file");
    b = static_cast<unsigned char>(v);
  }
  return body;
}

void define_huffman_tables(const std::vector<unsigned char>& body, Progression& p) {
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 17) corrupt("Bogus DHT segment");
    const int index = body[at] & 0x0F, ac = body[at] >> 4;
    if (ac > 1 || index >= NUM_HUFF_TBLS) corrupt("Bogus DHT index " + std::to_string(body[at]));
    JHUFF_TBL table{};
    int count = 0;
    for (int len = 1; len <= 16; ++len) {
      table.bits[len] = body[at + len];
      count += body[at + len];
    }
    at += 17;
    if (count > 256 || body.size() - at < static_cast<std::size_t>(count)) {
      corrupt("Bogus Huffman table definition");
    }
    for (int i = 0; i < count; ++i) table.huffval[i] = body[at + i];
    at += static_cast<std::size_t>(count);
    (ac != 0 ? p.ac_specs : p.dc_specs)[index] = table;
    (ac != 0 ? p.ac_defined : p.dc_defined)[index] = true;
  }
}

void define_quantisers(const std::vector<unsigned char>& body, Progression& p) {
  std::size_t at = 0;
  while (at < body.size()) {
    const int precision = body[at] >> 4, index = body[at] & 0x0F;
    if (index >= NUM_QUANT_TBLS || precision > 1) corrupt("Bogus DQT segment");
    const std::size_t size = precision != 0 ? 128 : 64;
    if (body.size() - at - 1 < size) corrupt("Bogus DQT segment");
    p.quant0[index] = precision != 0 ? body[at + 1] << 8 | body[at + 2] : body[at + 1];
    at += 1 + size;
  }
}

void read_scan_header(const std::vector<unsigned char>& body, Progression& p) {
  if (body.empty()) corrupt("Bogus SOS segment");
  const int n = body[0];
  if (n < 1 || n > 4 || body.size() != static_cast<std::size_t>(4 + 2 * n)) {
    corrupt("Bogus SOS segment");
  }
  p.comps_in_scan = n;
  for (int i = 0; i < n; ++i) {
    const int id = body[1 + 2 * i];
    int ci = -1;
    for (int f = 0; f < p.frame.count; ++f) {
      if (p.component_id[f] == id) ci = f;
    }
    for (int j = 0; j < i; ++j) {
      if (p.scan_comp[j] == ci) ci = -1;
    }
    if (ci < 0) corrupt("Invalid component ID " + std::to_string(id) + " in SOS");
    p.scan_comp[i] = ci;
    p.scan_dc[i] = body[2 + 2 * i] >> 4;
    p.scan_ac[i] = body[2 + 2 * i] & 0x0F;
    if (p.scan_dc[i] >= NUM_HUFF_TBLS || p.scan_ac[i] >= NUM_HUFF_TBLS) {
      corrupt("Huffman table not defined");
    }
  }
  p.Ss = body[1 + 2 * n];
  p.Se = body[2 + 2 * n];
  p.Ah = body[3 + 2 * n] >> 4;
  p.Al = body[3 + 2 * n] & 0x0F;
}

// Reads on from the end of a scan to the next scan header, taking in the tables and
// restart interval defined on the way. False at the end of the image.
bool next_scan(BitReader& in, Progression& p, int marker) {
  for (;;) {
    if (marker < 0) corrupt("Premature end of JPEG file");
    if (marker == JPEG_EOI) return false;
    if (marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7) {
      corrupt("Corrupt JPEG data: found marker " + std::to_string(marker) + " between scans");
    }
    const std::vector<unsigned char> body = read_segment(in);
    switch (marker) {
      case 0xC4:
        define_huffman_tables(body, p);
        break;
      case 0xDB:
        define_quantisers(body, p);
        break;
      case 0xDD:
        if (body.size() != 2) corrupt("Bogus DRI segment");
        p.restart_interval = static_cast<unsigned>(body[0] << 8 | body[1]);
        break;
      case 0xDA:
        read_scan_header(body, p);
        return true;
      case 0xFE:
        break;
      default:
        if (marker < JPEG_APP0 || marker > JPEG_APP0 + 15) {
          corrupt("Unsupported marker " + std::to_string(marker) + " between scans");
        }
    }
    // The next marker: 0xFF fill bytes, then its code; anything else is not allowed.
    int b = in.marker_byte();
    if (b != 0xFF)
      corrupt(b < 0 ? "Premature end of JPEG file" : "Corrupt JPEG data: bytes between markers");
    while ((b = in.marker_byte()) == 0xFF) {
    }
    marker = b;
  }
}

// An AC scan's data, stepped over to the marker that ends it; restart markers inside it
// must come in order.
int skip_scan(BitReader& in) {
  int next_restart = 0;
  for (;;) {
    const int marker = in.end_segment();
    if (marker != JPEG_RST0 + next_restart) return marker;
    next_restart = (next_restart + 1) & 7;
    in.next_segment();
  }
}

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
  // The tables are 8 KB each: on the heap, not the worker's stack.
  const auto scan = std::make_unique<ScanPlanes>();
  prepare_planes(info, *scan);
  decode_scan(info, *scan, rest);
  return planes_to_rgb(info, *scan);
}

bool progressive_dc_decodable(const jpeg_decompress_struct& info) {
  if (!info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
  if (info.num_components == 3) {
    if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB) return false;
  } else if (info.num_components != 1 || info.jpeg_color_space != JCS_GRAYSCALE) {
    return false;
  }
  if (info.image_width == 0 || info.image_height == 0 || info.comps_in_scan < 1) return false;
  for (int ci = 0; ci < info.num_components; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    if (c.h_samp_factor < 1 || c.h_samp_factor > 4 || c.v_samp_factor < 1 || c.v_samp_factor > 4 ||
        c.quant_tbl_no < 0 || c.quant_tbl_no >= NUM_QUANT_TBLS) {
      return false;
    }
    if (info.max_h_samp_factor % c.h_samp_factor != 0 ||
        info.max_v_samp_factor % c.v_samp_factor != 0) {
      return false;
    }
  }
  for (int i = 0; i < info.comps_in_scan; ++i) {
    const jpeg_component_info* c = info.cur_comp_info[i];
    if (c == nullptr || c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || c->ac_tbl_no < 0 ||
        c->ac_tbl_no >= NUM_HUFF_TBLS) {
      return false;
    }
  }
  return true;
}

cv::Mat decode_progressive_dc_image(const jpeg_decompress_struct& info, ByteSource& rest) {
  if (!progressive_dc_decodable(info)) {
    throw ImageError("JPEG layout not handled by the DC decoder");
  }
  const auto p = std::make_unique<Progression>();
  prepare_progression(info, *p);
  BitReader in(rest);
  bool more = true;
  while (more) {
    start_progressive_scan(*p);
    int marker;
    if (p->Ss == 0) {
      decode_progressive_dc_scan(in, *p);
      marker = end_used_segment(in);
    } else {
      marker = skip_scan(in);
    }
    more = next_scan(in, *p, marker);
    if (more) in.next_segment();
  }
  for (int ci = 0; ci < p->frame.count; ++ci) {
    Plane& plane = p->frame.planes[ci];
    plane.samples.resize(p->coefs[ci].size());
    for (std::size_t i = 0; i < plane.samples.size(); ++i) {
      plane.samples[i] = block_average(p->coefs[ci][i], plane.quant);
    }
  }
  return planes_to_rgb(info, p->frame);
}

}  // namespace nimbrel
