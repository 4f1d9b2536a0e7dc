#include "imaging/jpeg_codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "common/unique_fd.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_dc_decode.h"

namespace nimbrel {

namespace {

// libjpeg reports errors through a callback that must not return; it jumps back to
// protected_call with the message kept here.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool read_failed;  // the file could not be read, as opposed to decoded
};

[[noreturn]] void fail_with(j_common_ptr info, const char* message) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  std::snprintf(err->message, sizeof err->message, "%s", message);
  std::longjmp(err->jump, 1);
}

[[noreturn]] void on_error(j_common_ptr info) {
  char message[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, message);
  fail_with(info, message);
}

// Level -1 is a warning: premature end of data, corrupt entropy data and the like,
// after which libjpeg would go on and return grey rows. Those files are broken.
void on_message(j_common_ptr info, int level) {
  if (level < 0) on_error(info);
}

void install(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.message[0] = '\0';
  err.read_failed = false;
}

// Runs `fn`, a sequence of libjpeg calls, and tells whether it got through without an
// error. The jump skips `fn`'s frame, so it must hold no object with a destructor.
template <class F>
bool protected_call(ErrorManager& err, F& fn) {
  if (setjmp(err.jump) != 0) return false;
  fn();
  return true;
}

[[noreturn]] void fail(const ErrorManager& err) {
  throw ImageError(err.message[0] != '\0' ? err.message : "JPEG could not be decoded",
                   err.read_failed);
}

// Feeds the decoder from the file in chunks large enough that libjpeg-turbo's fast
// Huffman decoder, which wants a few kilobytes at hand per block row, is nearly always
// the one in use; the buffer stays in cache, unlike a copy of the whole file.
struct FileSource {
  jpeg_source_mgr pub{};
  UniqueFd fd;
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
};

constexpr std::size_t CHUNK_BYTES = 64 * 1024;
// Rows asked of libjpeg per call when streaming: enough for one MCU row of any sampling.
constexpr int ROW_GROUP = 16;

// The next chunk of the file into the source's buffer: its size, 0 at the end of the
// file, -1 with errno set on a read error.
ssize_t read_into(FileSource& src) {
  ssize_t got;
  do {
    got = ::read(src.fd.get(), src.buffer, src.capacity);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads the next chunk for libjpeg; 0 at the end of the file.
std::size_t read_chunk(j_decompress_ptr info) {
  auto* src = reinterpret_cast<FileSource*>(info->src);
  const ssize_t got = read_into(*src);
  if (got < 0) {
    reinterpret_cast<ErrorManager*>(info->err)->read_failed = true;
    fail_with(reinterpret_cast<j_common_ptr>(info), std::strerror(errno));
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
  return static_cast<std::size_t>(got);
}

boolean fill_input_buffer(j_decompress_ptr info) {
  if (read_chunk(info) == 0) {
    // The end of the file reads as an end-of-image marker, as libvips' source has it. A
    // file that lacks only its closing marker (some cameras and editors write them) then
    // decodes whole; one cut short inside its data still fails, because the decoder
    // warns when it needs bits that the marker stands in for.
    static const unsigned char end_of_image[2] = {0xFF, JPEG_EOI};
    info->src->next_input_byte = end_of_image;
    info->src->bytes_in_buffer = sizeof end_of_image;
  }
  return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
  jpeg_source_mgr* src = info->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    fill_input_buffer(info);
  }
  if (count > 0) {
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

// What follows the scan header: the bytes libjpeg has read but not used, then the
// rest of the file.
class RestOfFile : public ByteSource {
 public:
  explicit RestOfFile(FileSource& source) : source_(source) {}
  std::pair<const unsigned char*, std::size_t> next() override {
    if (source_.pub.bytes_in_buffer != 0) {
      const std::pair<const unsigned char*, std::size_t> out{source_.pub.next_input_byte,
                                                             source_.pub.bytes_in_buffer};
      source_.pub.bytes_in_buffer = 0;
      return out;
    }
    const ssize_t got = read_into(source_);
    if (got < 0) throw file_error(errno);
    return {source_.buffer, static_cast<std::size_t>(got)};
  }

 private:
  FileSource& source_;
};

}  // namespace

struct JpegReader::State {
  std::vector<unsigned char> buffer;
  FileSource source;
  jpeg_decompress_struct info{};
  ErrorManager err{};
  bool is_jpeg = false;
  bool created = false;
  bool decoded = false;

  ~State() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

JpegReader::JpegReader(const std::string& path) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  require_regular_file(path);
  s->source.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!s->source.fd.valid()) throw file_error(errno);

  install(s->err);
  s->info.err = &s->err.pub;
  s->buffer.resize(CHUNK_BYTES);
  s->source.buffer = s->buffer.data();
  s->source.capacity = s->buffer.size();
  s->source.pub.init_source = init_source;
  s->source.pub.fill_input_buffer = fill_input_buffer;
  s->source.pub.skip_input_data = skip_input_data;
  s->source.pub.resync_to_restart = jpeg_resync_to_restart;
  s->source.pub.term_source = term_source;
  std::size_t first = 0;
  auto read_first = [s, &first] {
    s->created = true;
    jpeg_create_decompress(&s->info);
    s->info.src = &s->source.pub;
    first = read_chunk(&s->info);
  };
  if (!protected_call(s->err, read_first)) fail(s->err);
  s->is_jpeg = first >= 3 && std::memcmp(s->buffer.data(), "\xFF\xD8\xFF", 3) == 0;
  if (!s->is_jpeg) return;
  auto read_header = [s] {
    // The EXIF block (orientation) and the colour profile, for the pictures shown.
    jpeg_save_markers(&s->info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&s->info, TRUE);
  };
  if (!protected_call(s->err, read_header)) fail(s->err);
  const std::int64_t pixels = std::int64_t{width()} * height();
  if (pixels > MAX_IMAGE_PIXELS) {
    throw ImageError("image too large: " + std::to_string(width()) + "x" +
                     std::to_string(height()) + " pixels");
  }
}

JpegReader::~JpegReader() = default;

bool JpegReader::is_jpeg() const { return state_->is_jpeg; }

int JpegReader::width() const { return static_cast<int>(state_->info.image_width); }
int JpegReader::height() const { return static_cast<int>(state_->info.image_height); }

std::string JpegReader::exif_block() const {
  if (!state_->is_jpeg) return {};
  for (jpeg_saved_marker_ptr m = state_->info.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0)
      return std::string(reinterpret_cast<const char*>(m->data), m->data_length);
  }
  return {};
}

std::string JpegReader::icc_profile() {
  State* s = state_.get();
  if (!s->is_jpeg) return {};
  JOCTET* data = nullptr;
  unsigned int length = 0;
  bool found = false;
  auto read = [s, &data, &length, &found] {
    found = jpeg_read_icc_profile(&s->info, &data, &length) != FALSE;
  };
  // A damaged profile is no reason to refuse the picture: it is shown without one.
  const bool ok = protected_call(s->err, read);
  std::string out;
  if (ok && found && data != nullptr) out.assign(reinterpret_cast<const char*>(data), length);
  std::free(data);
  s->err.message[0] = '\0';
  return out;
}

bool JpegReader::decodes_to_rgb() const {
  const auto& info = state_->info;
  if (!state_->is_jpeg) return false;
  switch (info.jpeg_color_space) {
    case JCS_YCbCr:
    case JCS_RGB:
      return info.num_components == 3;
    case JCS_GRAYSCALE:
      return info.num_components == 1;
    default:
      return false;
  }
}

std::pair<int, int> JpegReader::scaled_size(int shrink) const {
  return {(width() + shrink - 1) / shrink, (height() + shrink - 1) / shrink};
}

bool JpegReader::progressive() const {
  return state_->is_jpeg && state_->info.progressive_mode != FALSE;
}

namespace {

// What libjpeg allocates for the coefficients of a progressive image: every block of
// every component, rounded up to whole MCU rows and columns, 64 two-byte values each.
std::int64_t libjpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
  std::int64_t blocks = 0;
  for (int ci = 0; ci < info.num_components; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    const auto round_up = [](std::int64_t n, std::int64_t m) { return (n + m - 1) / m * m; };
    blocks += round_up(c.width_in_blocks, c.h_samp_factor) *
              round_up(c.height_in_blocks, c.v_samp_factor);
  }
  return blocks * 64 * static_cast<std::int64_t>(sizeof(JCOEF));
}

// Blocks of the whole image, every component: the size of the DC passes' planes.
std::int64_t block_count(const jpeg_decompress_struct& info) {
  std::int64_t blocks = 0;
  for (int ci = 0; ci < info.num_components; ++ci) {
    const jpeg_component_info& c = info.comp_info[ci];
    blocks += std::int64_t{c.width_in_blocks + 4} * (c.height_in_blocks + 4);
  }
  return blocks;
}

bool uses_progressive_dc(const jpeg_decompress_struct& info, int shrink) {
  return shrink == 8 && progressive_dc_decodable(info) &&
         libjpeg_coefficient_bytes(info) > PROGRESSIVE_DC_MIN_BYTES;
}

}  // namespace

std::int64_t JpegReader::coefficient_bytes() const {
  return progressive() ? libjpeg_coefficient_bytes(state_->info) : 0;
}

std::int64_t JpegReader::decode_bytes(int shrink) const {
  const auto& info = state_->info;
  const auto [w, h] = scaled_size(shrink);
  const std::int64_t rows = std::int64_t{w} * h * 3;
  if (uses_progressive_dc(info, shrink)) return rows + block_count(info) * 3;
  if (info.progressive_mode) return rows + libjpeg_coefficient_bytes(info);
  if (shrink == 8 && dc_decodable(info)) return rows + block_count(info);
  return rows;
}

cv::Mat JpegReader::decode_rgb(int shrink) {
  State* s = state_.get();
  if (s->decoded || !decodes_to_rgb()) throw ImageError("JPEG cannot be decoded to RGB here");
  s->decoded = true;
  if (shrink == 8 && dc_decodable(s->info)) {
    RestOfFile rest(s->source);
    return decode_dc_image(s->info, rest);
  }
  if (uses_progressive_dc(s->info, shrink)) {
    RestOfFile rest(s->source);
    return decode_progressive_dc_image(s->info, rest);
  }
  s->info.scale_num = 1;
  s->info.scale_denom = static_cast<unsigned int>(shrink);
  s->info.out_color_space = JCS_RGB;
  // Plain replication of the chroma samples; at reduced scale libjpeg-turbo scales the
  // chroma through its IDCT instead, so this only matters for full-size decodes.
  s->info.do_fancy_upsampling = FALSE;
  const auto [w, h] = scaled_size(shrink);
  cv::Mat out(h, w, CV_8UC3);
  unsigned char* const base = out.data;
  const std::size_t step = out.step;
  bool size_ok = true;
  auto decode = [s, base, step, w = w, h = h, &size_ok] {
    jpeg_start_decompress(&s->info);
    if (s->info.output_width != static_cast<JDIMENSION>(w) ||
        s->info.output_height != static_cast<JDIMENSION>(h) || s->info.output_components != 3) {
      size_ok = false;
      return;
    }
    while (s->info.output_scanline < s->info.output_height) {
      JSAMPROW rows[16];
      const JDIMENSION first = s->info.output_scanline;
      const JDIMENSION count = std::min<JDIMENSION>(16, s->info.output_height - first);
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = base + (first + i) * step;
      jpeg_read_scanlines(&s->info, rows, count);
    }
  };
  if (!protected_call(s->err, decode)) fail(s->err);
  if (!size_ok) throw ImageError("JPEG decoded to an unexpected size");
  return out;
}

void JpegReader::decode_rgb_rows(const std::function<void(int, const std::uint8_t*)>& row) {
  State* s = state_.get();
  if (s->decoded || !decodes_to_rgb()) throw ImageError("JPEG cannot be decoded to RGB here");
  s->decoded = true;
  s->info.out_color_space = JCS_RGB;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width()) * 3 * ROW_GROUP);
  // The callback may throw; it runs outside the jump-protected libjpeg calls, so that
  // its exception unwinds normally and the decoder is torn down by State.
  bool size_ok = true;
  auto start = [s, w = width(), h = height(), &size_ok] {
    jpeg_start_decompress(&s->info);
    size_ok = s->info.output_width == static_cast<JDIMENSION>(w) &&
              s->info.output_height == static_cast<JDIMENSION>(h) && s->info.output_components == 3;
  };
  if (!protected_call(s->err, start)) fail(s->err);
  if (!size_ok) throw ImageError("JPEG decoded to an unexpected size");
  const std::size_t step = static_cast<std::size_t>(width()) * 3;
  JDIMENSION got = 0;
  while (s->info.output_scanline < s->info.output_height) {
    const JDIMENSION first = s->info.output_scanline;
    auto read = [s, &buffer, step, &got] {
      JSAMPROW rows[ROW_GROUP];
      for (int i = 0; i < ROW_GROUP; ++i) rows[i] = buffer.data() + i * step;
      got = jpeg_read_scanlines(&s->info, rows, ROW_GROUP);
    };
    if (!protected_call(s->err, read)) fail(s->err);
    for (JDIMENSION i = 0; i < got; ++i) {
      row(static_cast<int>(first + i), buffer.data() + i * step);
    }
  }
}

std::int64_t JpegReader::row_decode_bytes() const {
  return coefficient_bytes() + std::int64_t{width()} * 3 * ROW_GROUP;
}

std::string encode_jpeg_rgb(const cv::Mat& rgb, int quality) {
  if (rgb.type() != CV_8UC3 || rgb.empty()) throw ImageError("JPEG encoder needs 8-bit RGB pixels");
  jpeg_compress_struct info{};
  ErrorManager err{};
  install(err);
  info.err = &err.pub;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
  auto encode = [&] {
    created = true;
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(rgb.cols);
    info.image_height = static_cast<JDIMENSION>(rgb.rows);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      JSAMPROW row =
          const_cast<unsigned char*>(rgb.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
  };
  const bool ok = protected_call(err, encode);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buffer), size);
  if (created) jpeg_destroy_compress(&info);
  std::free(buffer);
  if (!ok) fail(err);
  return out;
}

}  // namespace nimbrel
