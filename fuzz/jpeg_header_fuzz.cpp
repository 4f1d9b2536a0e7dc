// The JPEG reader on any file: a header that parses gives sizes and memory estimates
// that make sense, and a small enough picture streams its rows top to bottom, each
// once, or fails; anything else is an ImageError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryFile file(data, size);
  try {
    const nimbrel::JpegReader reader(file.path());
    if (!reader.is_jpeg()) return 0;
    if (reader.width() <= 0 || reader.height() <= 0) std::abort();
    if (std::int64_t{reader.width()} * reader.height() > nimbrel::MAX_IMAGE_PIXELS) std::abort();
    for (int shrink : {1, 2, 4, 8}) {
      const auto [w, h] = reader.scaled_size(shrink);
      if (reader.decode_bytes(shrink) < std::int64_t{w} * h * 3) std::abort();
    }
    reader.progressive();
    // Whole decodes only of small pictures, so that each input stays quick.
    if (reader.decodes_to_rgb() && std::int64_t{reader.width()} * reader.height() <= 1 << 20) {
      nimbrel::JpegReader rows(file.path());
      int next = 0;
      const std::size_t row_bytes = static_cast<std::size_t>(reader.width()) * 3;
      unsigned sum = 0;
      rows.decode_rgb_rows([&](int y, const std::uint8_t* row) {
        if (y != next++) std::abort();
        for (std::size_t i = 0; i < row_bytes; ++i) sum += row[i];  // every byte readable
      });
      if (next != reader.height() || sum == 0xFFFFFFFFu) std::abort();
    }
  } catch (const nimbrel::ImageError&) {
  }
  return 0;
}
