// The DC-only passes on any file whose header libjpeg accepts: baseline files through
// decode_dc_image, progressive ones through decode_progressive_dc_image (whatever their
// size, which the reader itself only does above PROGRESSIVE_DC_MIN_BYTES). Every
// outcome must be an ImageError or a picture of the size the header states.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <jpeglib.h>

#include "imaging/image_io.h"
#include "imaging/jpeg_dc_decode.h"

namespace {

struct Errors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

void on_message(j_common_ptr info, int level) {
  if (level < 0) on_error(info);
}

// The bytes libjpeg has not used after the scan header, in one piece.
class Rest : public nimbrel::ByteSource {
 public:
  Rest(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::pair<const unsigned char*, std::size_t> next() override {
    return {data_, std::exchange(size_, 0)};
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// Sizes that take seconds per input only slow the search down; the paths are the same.
constexpr std::int64_t MAX_FUZZ_PIXELS = std::int64_t{1} << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jpeg_decompress_struct info{};
  Errors err{};
  info.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  jpeg_create_decompress(&info);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  const std::int64_t pixels = std::int64_t{info.image_width} * info.image_height;
  if (pixels <= MAX_FUZZ_PIXELS) {
    Rest rest(info.src->next_input_byte, info.src->bytes_in_buffer);
    try {
      cv::Mat out;
      if (nimbrel::dc_decodable(info)) {
        out = nimbrel::decode_dc_image(info, rest);
      } else if (nimbrel::progressive_dc_decodable(info)) {
        out = nimbrel::decode_progressive_dc_image(info, rest);
      }
      if (!out.empty() && (out.cols != static_cast<int>((info.image_width + 7) / 8) ||
                           out.rows != static_cast<int>((info.image_height + 7) / 8))) {
        std::abort();
      }
    } catch (const nimbrel::ImageError&) {
    }
  }
  jpeg_destroy_decompress(&info);
  return 0;
}
