// The EXIF reader on any block: it must never throw, crash or read out of bounds,
// whatever offsets and counts the block claims.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner/exif_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nimbrel::ExifTables tables = nimbrel::read_exif_tables(data, size);
  nimbrel::exif_fields(tables);
  nimbrel::parse_gps(tables.gps);
  nimbrel::parse_exif_datetime(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
