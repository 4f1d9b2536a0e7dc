/*
 * Writes JPEG files bit by bit from a JpegSpec, and decodes such bytes with libjpeg to give tests
 * a reference picture. A HuffSpec goes into the file as code counts and symbols, while codes_of
 * derives from it the same canonical codes a decoder will, so the two must agree on order.
 * build_jpeg writes the header segments first and then the scans, asking spec.block for the
 * content of each block and sending it through a BitWriter. The reference decoder reads from a
 * ChunkSource and leaves libjpeg by longjmp on the first error or warning.
 */
#include "jpeg_builder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jerror.h>
#include <jpeglib.h>

namespace nimbrel::test {

HuffSpec HuffSpec::from_lengths(std::vector<std::pair<std::uint8_t, int>> lengths) {
  // Values must be listed by rising code length, since bits holds only counts per length. The
  // stable sort keeps symbols of equal length in the order given, so the same input gives the same
  // codes.
  std::stable_sort(lengths.begin(), lengths.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  HuffSpec spec;
  for (const auto& [symbol, len] : lengths) {
    if (len < 1 || len > 16) throw std::invalid_argument("code length out of range");
    ++spec.bits[len];
    spec.values.push_back(symbol);
  }
  return spec;
}

HuffSpec HuffSpec::random(const std::vector<std::uint8_t>& symbols, std::mt19937& rng) {
  std::vector<int> len(symbols.size());
  // The remainder is 0..14, giving lengths 2..16.
  for (int& l : len) l = 2 + static_cast<int>(rng() % 15);
  // Kraft sum in units of 2^-16; it must stay below 1 so that no code is all ones.
  const auto kraft = [&] {
    std::int64_t sum = 0;
    // A code of length 2 takes 16384 of the 65536 units and one of length 16 takes 1. Four codes
    // of length 2 would use up all of them, including the all-ones code that JPEG keeps free.
    for (int l : len) sum += std::int64_t{1} << (16 - l);
    return sum;
  };
  while (kraft() >= (std::int64_t{1} << 16)) {
    // Lengthening the shortest code halves the largest share, so the sum falls quickly. With at
    // most 256 symbols, a sum that is still too large means the shortest length is 8 or less, so
    // no length is pushed past 16.
    auto shortest = std::min_element(len.begin(), len.end());
    ++*shortest;
  }
  std::vector<std::pair<std::uint8_t, int>> pairs;
  for (std::size_t i = 0; i < symbols.size(); ++i) pairs.emplace_back(symbols[i], len[i]);
  return from_lengths(pairs);
}

std::vector<std::uint8_t> all_ac_symbols() {
  std::vector<std::uint8_t> out{0x00, 0xF0};
  for (int run = 0; run < 16; ++run) {
    // The symbol holds the run in its high four bits and the size in its low four: run 3 with size
    // 5 is 0x35.
    for (int size = 1; size <= 10; ++size)
      out.push_back(static_cast<std::uint8_t>(run << 4 | size));
  }
  return out;
}

namespace {

// Canonical codes of a table: symbol -> (code, length).
std::array<std::pair<std::uint32_t, int>, 256> codes_of(const HuffSpec& spec) {
  // Length 0 marks a symbol the table does not have; put_symbol relies on that.
  std::array<std::pair<std::uint32_t, int>, 256> out{};
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    // Codes of one length count upwards, and a zero bit is appended on moving to the next length.
    // Lengths 2, 2 and 3 give 00, 01 and 100.
    for (int i = 0; i < spec.bits[len]; ++i) out[spec.values[k++]] = {code++, len};
    code <<= 1;
  }
  return out;
}

// Collects bits, most significant first, into bytes of entropy-coded data. Bits of an unfinished
// byte stay in acc_ until align is called, so out is complete only after that.
class BitWriter {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((value >> i) & 1));
      if (++n_ == 8) flush_byte();
    }
  }
  // Pads the last byte with one bits, as encoders do.
  void align() {
    while (n_ != 0) put(1, 1);
  }
  void marker(int code) {
    align();
    // Markers start on a byte boundary and go straight to out, past the byte stuffing: a 0xFF
    // followed by 0x00 would read as data and not as a marker.
    out += '\xFF';
    out += static_cast<char>(code);
  }
  std::string out;

 private:
  void flush_byte() {
    out += static_cast<char>(acc_);
    // A data byte of 0xFF is followed by a zero byte so that decoders do not take it for the start
    // of a marker.
    if (acc_ == 0xFF) out += '\0';
    acc_ = 0;
    n_ = 0;
  }
  std::uint8_t acc_ = 0;
  int n_ = 0;
};

// The number of bits in the magnitude, which JPEG uses as the size of a value: 0 gives 0, and both
// 5 and -5 give 3.
int category(int v) {
  int s = 0;
  for (unsigned a = static_cast<unsigned>(v < 0 ? -v : v); a != 0; a >>= 1) ++s;
  return s;
}

void put_value(BitWriter& w, int v, int size) {
  if (size == 0) return;
  // Negative values are stored offset so that their top bit is 0: with size 3, 5 is written as 101
  // and -5 as -5 + 7 = 2, that is 010.
  const int bits = v >= 0 ? v : v + (1 << size) - 1;
  w.put(static_cast<std::uint32_t>(bits), size);
}

void put_symbol(BitWriter& w, const std::array<std::pair<std::uint32_t, int>, 256>& codes,
                int symbol) {
  const auto [code, len] = codes[symbol];
  // Without this check a symbol missing from the table would add no bits and silently shift the
  // meaning of what follows.
  if (len == 0) throw std::invalid_argument("symbol " + std::to_string(symbol) + " not in table");
  w.put(code, len);
}

void segment(std::string& out, int marker, const std::string& body) {
  out += '\xFF';
  out += static_cast<char>(marker);
  // The length field counts its own two bytes but not the marker, and has 16 bits, so a body can
  // hold at most 65533 bytes.
  const std::size_t len = body.size() + 2;
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len & 0xFF);
  out += body;
}

char byte(int v) { return static_cast<char>(v & 0xFF); }

}  // namespace

std::string build_jpeg(const JpegSpec& spec) {
  std::string out = "\xFF\xD8";
  for (std::size_t t = 0; t < spec.quant.size(); ++t) {
    // One entry above 255 switches the whole table to 16-bit entries, flagged by the 0x10 in the
    // table's first byte. Entries go out in array order, which a decoder reads as zigzag order.
    const bool wide = std::any_of(spec.quant[t].begin(), spec.quant[t].end(),
                                  [](std::uint16_t q) { return q > 255; });
    std::string body(1, byte((wide ? 0x10 : 0) | static_cast<int>(t)));
    for (std::uint16_t q : spec.quant[t]) {
      if (wide) body += byte(q >> 8);
      body += byte(q);
    }
    segment(out, 0xDB, body);
  }
  std::string sof;
  sof += byte(8);
  sof += byte(spec.height >> 8);
  sof += byte(spec.height);
  sof += byte(spec.width >> 8);
  sof += byte(spec.width);
  sof += byte(static_cast<int>(spec.components.size()));
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    const FrameComponent& c = spec.components[i];
    // Component ids are the index plus one; the scan headers below use the same rule to refer back
    // to them.
    sof += byte(static_cast<int>(i + 1));
    sof += byte(c.h << 4 | c.v);
    sof += byte(c.quant);
  }
  segment(out, spec.progressive ? 0xC2 : 0xC0, sof);
  const auto dht = [&out](int cls, std::size_t id, const HuffSpec& table) {
    std::string body(1, byte(cls << 4 | static_cast<int>(id)));
    for (int len = 1; len <= 16; ++len) body += byte(table.bits[len]);
    body.append(table.values.begin(), table.values.end());
    segment(out, 0xC4, body);
  };
  for (std::size_t t = 0; t < spec.dc_tables.size(); ++t) dht(0, t, spec.dc_tables[t]);
  for (std::size_t t = 0; t < spec.ac_tables.size(); ++t) dht(1, t, spec.ac_tables[t]);
  if (spec.restart_interval != 0) {
    segment(out, 0xDD,
            std::string{byte(static_cast<int>(spec.restart_interval >> 8)),
                        byte(static_cast<int>(spec.restart_interval))});
  }
  const bool interleaved = spec.components.size() > 1;
  int hmax = 1, vmax = 1;
  for (const auto& c : spec.components) {
    hmax = std::max(hmax, c.h);
    vmax = std::max(vmax, c.v);
  }
  std::vector<std::array<std::pair<std::uint32_t, int>, 256>> dc_codes, ac_codes;
  for (const auto& t : spec.dc_tables) dc_codes.push_back(codes_of(t));
  for (const auto& t : spec.ac_tables) ac_codes.push_back(codes_of(t));
  // Blocks coded so far per component. The counts are not reset between scans, so in a progressive
  // file the index passed to spec.block runs on from the DC scan into the AC scans.
  std::vector<int> counters(spec.components.size(), 0);

  // One scan over `comps` (frame indexes) coding Ss..Se; `code` writes one block.
  const auto scan = [&](const std::vector<int>& comps, int ss, int se,
                        const std::function<void(BitWriter&, int, const Block&)>& code) {
    std::string sos(1, byte(static_cast<int>(comps.size())));
    for (int i : comps) {
      sos += byte(i + 1);
      sos += byte(spec.components[i].dc << 4 | spec.components[i].ac);
    }
    // The last byte is zero because the scans use no successive approximation: coefficients are
    // sent at full precision.
    sos += std::string{byte(ss), byte(se), byte(0)};
    segment(out, 0xDA, sos);
    const bool mcu_blocks = comps.size() > 1;
    const FrameComponent& first = spec.components[comps[0]];
    // A scan of one component walks that component's own blocks; an interleaved one
    // walks MCUs of the frame.
    const int comp_w = (spec.width * (interleaved ? first.h : 1) + (interleaved ? hmax : 1) - 1) /
                       (interleaved ? hmax : 1);
    const int comp_h = (spec.height * (interleaved ? first.v : 1) + (interleaved ? vmax : 1) - 1) /
                       (interleaved ? vmax : 1);
    // The two ways of counting differ at the edges. At width 17 with sampling 2 out of 2, a
    // component scanned alone has (17 + 7) / 8 = 3 blocks across, while an interleaved scan has 2
    // MCUs of 2 blocks, so 4.
    const int units_x = mcu_blocks ? (spec.width + 8 * hmax - 1) / (8 * hmax) : (comp_w + 7) / 8;
    const int units_y = mcu_blocks ? (spec.height + 8 * vmax - 1) / (8 * vmax) : (comp_h + 7) / 8;
    BitWriter w;
    int restarts = 0;
    for (int m = 0; m < units_x * units_y; ++m) {
      // The test comes before the unit is coded and skips unit 0, so markers stand only between
      // intervals, not at the start or after the last unit.
      if (spec.restart_interval != 0 && m != 0 && m % spec.restart_interval == 0) {
        // Restart markers are numbered 0 to 7 in turn, 0xD0 to 0xD7, and then start again.
        w.marker(0xD0 + (restarts++ & 7));
      }
      for (int i : comps) {
        const FrameComponent& c = spec.components[i];
        const int blocks = mcu_blocks ? c.h * c.v : 1;
        for (int b = 0; b < blocks; ++b) code(w, i, spec.block(i, counters[i]++));
      }
    }
    w.align();
    out += w.out;
  };
  const auto code_dc = [&](BitWriter& w, int i, const Block& block) {
    // The difference is written as the spec gives it, and no running DC value is kept here. A
    // decoder does the adding, and starts again from zero after a restart marker.
    const int s = category(block.dc_diff);
    put_symbol(w, dc_codes[spec.components[i].dc], s);
    put_value(w, block.dc_diff, s);
  };
  std::vector<int> all(spec.components.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  if (!spec.progressive) {
    scan(all, 0, 63, [&](BitWriter& w, int i, const Block& block) {
      code_dc(w, i, block);
      // Codes are written as listed, without adding an end of block or counting coefficients, so
      // the spec decides how a block ends. Run 3 with value 5 becomes symbol 0x33 followed by 101.
      for (const AcCode& a : block.ac) {
        const int size = category(a.value);
        put_symbol(w, ac_codes[spec.components[i].ac], a.run << 4 | size);
        put_value(w, a.value, size);
      }
    });
  } else {
    scan(all, 0, 0, code_dc);
    for (int i : all) {
      // Progressive JPEG allows AC coefficients only in scans of a single component, hence one
      // scan for each. The AC table must contain symbol 0x00, or put_symbol throws.
      scan({i}, 1, 63, [&](BitWriter& w, int c, const Block&) {
        put_symbol(w, ac_codes[spec.components[c].ac], 0x00);
      });
    }
  }
  out += "\xFF\xD9";
  return out;
}

Block random_block(std::mt19937& rng, int max_dc_category, double zrl_share) {
  Block block;
  const int s = static_cast<int>(rng() % (max_dc_category + 1));
  if (s > 0) {
    // Gives a magnitude from 2^(s-1) to 2^s - 1, so that category returns s again: for s = 3 it is
    // 4 to 7. The order of draws from rng is part of the result, so an added draw changes all
    // later blocks of a seed.
    const int magnitude = (1 << (s - 1)) + static_cast<int>(rng() % (1u << (s - 1)));
    block.dc_diff = rng() % 2 ? magnitude : -magnitude;
  }
  std::uniform_real_distribution<double> unit(0, 1);
  // Mirrors the decoder's count: a block ends at end of block or once 63 coefficients
  // are passed, so a run may overshoot the end as libjpeg lets it.
  for (int k = 1; k < 64;) {
    const double u = unit(rng);
    if (u < 0.08) {
      block.ac.push_back({0, 0});
      break;
    }
    if (u < 0.08 + zrl_share) {
      block.ac.push_back({15, 0});
      k += 16;
      continue;
    }
    // A coefficient moves on by its run plus itself. At k = 60 a run of 15 leads to 76, which ends
    // the loop without an end of block.
    const int run = static_cast<int>(rng() % 16);
    const int size = 1 + static_cast<int>(rng() % 10);
    const int magnitude = (1 << (size - 1)) + static_cast<int>(rng() % (1u << (size - 1)));
    block.ac.push_back({run, rng() % 2 ? magnitude : -magnitude});
    k += run + 1;
  }
  return block;
}

namespace {

struct StrictErrors {
  // Must stay the first member: libjpeg knows only the address of pub, and strict_exit casts it
  // back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void strict_exit(j_common_ptr info) {
  auto* err = reinterpret_cast<StrictErrors*>(info->err);
  (*info->err->format_message)(info, err->message);
  // libjpeg requires that error_exit does not return. The message is formatted before the jump
  // because info is destroyed after it.
  std::longjmp(err->jump, 1);
}

void strict_message(j_common_ptr info, int level) {
  // Level -1 is a warning and becomes an error; levels from 0 up are trace messages and are
  // dropped.
  if (level < 0) strict_exit(info);
}

// Hands libjpeg the file a few bytes at a time. libjpeg-turbo's fast Huffman decoder,
// which it uses while at least 512 bytes per block of an MCU are buffered, turns a code
// that is in no table into a zero without a warning; with small chunks its exact
// decoder, which reports every bad code, always runs.
struct ChunkSource {
  // First member for the same reason as in StrictErrors: chunk_fill casts the source pointer back.
  jpeg_source_mgr pub;
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

constexpr std::size_t CHUNK = 64;

boolean chunk_fill(j_decompress_ptr info) {
  auto* src = reinterpret_cast<ChunkSource*>(info->src);
  if (src->at >= src->size) {
    static const unsigned char eoi[2] = {0xFF, JPEG_EOI};
    // This warning reaches strict_message and jumps out, so running out of data refuses the file.
    // The end marker set up below serves an error handler that returns from warnings.
    WARNMS(info, JWRN_JPEG_EOF);
    src->pub.next_input_byte = eoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  const std::size_t n = std::min(CHUNK, src->size - src->at);
  src->pub.next_input_byte = src->data + src->at;
  src->pub.bytes_in_buffer = n;
  src->at += n;
  return TRUE;
}

void chunk_skip(j_decompress_ptr info, long count) {
  // A skip may span several chunks: 150 bytes from a full buffer of 64 leave 86, then 22 after the
  // next refill, and the last 22 are taken from a third chunk.
  while (count > static_cast<long>(info->src->bytes_in_buffer)) {
    count -= static_cast<long>(info->src->bytes_in_buffer);
    chunk_fill(info);
  }
  info->src->next_input_byte += count;
  info->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void chunk_nothing(j_decompress_ptr) {}

}  // namespace

std::optional<cv::Mat> libjpeg_eighth_strict(const std::string& bytes, std::string* error) {
  jpeg_decompress_struct info{};
  StrictErrors err{};
  // jpeg_std_error fills in all handlers, so the two strict ones must be set after it, and before
  // the first libjpeg call that could fail.
  info.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = strict_exit;
  err.pub.emit_message = strict_message;
  // Everything the jump may skip lives outside this frame's C++ objects.
  static thread_local cv::Mat out;
  out.release();
  // Set before the decoder is created so that a failure from there on has a place to land. As info
  // starts out zeroed, destroying it works even if creation did not finish.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    if (error != nullptr) *error = err.message;
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  // Zeroed, so the buffer starts empty and libjpeg's first read calls chunk_fill.
  ChunkSource source{};
  source.pub.init_source = chunk_nothing;
  source.pub.fill_input_buffer = chunk_fill;
  source.pub.skip_input_data = chunk_skip;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = chunk_nothing;
  source.data = reinterpret_cast<const unsigned char*>(bytes.data());
  source.size = bytes.size();
  info.src = &source.pub;
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header sets the defaults for scale and colour space, so they are changed after it
  // and before jpeg_start_decompress, which fixes the output size. Sizes are rounded up: 17 pixels
  // become 3.
  info.scale_num = 1;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.ptr<unsigned char>(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_destroy_decompress(&info);
  // The static image is reused by the next call on this thread, so the caller gets its own copy.
  return out.clone();
}

}  // namespace nimbrel::test
