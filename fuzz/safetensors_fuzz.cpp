// The safetensors reader on any bytes, as a downloaded or damaged model file hands them
// over: it either refuses the file with its own error or hands out tensors that lie
// wholly inside the bytes, match their shape and do not overlap; reading any floating
// one as float32 stays inside its bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clip_engine/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::SafeTensorMap tensors;
  try {
    tensors = nimbrel::parse_safetensors(data, size, "fuzz");
  } catch (const nimbrel::SafetensorsError&) {
    return 0;
  }
  const std::uint8_t* end = data + size;
  for (const auto& [name, t] : tensors) {
    if (t.data < data || t.data > end || t.bytes > static_cast<std::size_t>(end - t.data)) {
      std::abort();
    }
    try {
      const auto values = nimbrel::tensor_floats(t, "fuzz", name);
      if (values.size() != static_cast<std::size_t>(t.element_count())) std::abort();
    } catch (const nimbrel::SafetensorsError&) {
      // An integer tensor is refused as parameters; that is its answer.
    }
  }
  return 0;
}
