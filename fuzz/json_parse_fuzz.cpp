// json_parse on any bytes, and json_dumps of whatever it accepts: a clear exception or
// a value whose text reads back to the same text (NaN compares unequal to itself, so the
// texts are compared, not the values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "common/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbrel::Json value;
  try {
    value = nimbrel::json_parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string written = nimbrel::json_dumps(value);
  if (nimbrel::json_dumps(nimbrel::json_parse(written)) != written) std::abort();
  return 0;
}
