// The JPEG reader's header stage on any file: a header that parses gives sizes and
// memory estimates that make sense; anything else is an ImageError.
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
    reader.decodes_to_rgb();
    reader.progressive();
  } catch (const nimbrel::ImageError&) {
  }
  return 0;
}
