// The RAW reader on any file: LibRaw's metadata, the embedded preview it hands out and
// our decoding of that preview must end in a result or an ImageError, never a crash, an
// out-of-bounds read or a leak, whatever sizes and offsets the file claims.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "imaging/image_io.h"
#include "imaging/raw_io.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryFile file(data, size);
  try {
    nimbrel::probe_raw(file.path());
  } catch (const nimbrel::ImageError&) {
    return 0;
  }
  try {
    nimbrel::make_raw_thumb(file.path(), 32);
  } catch (const nimbrel::ImageError&) {
  }
  return 0;
}
