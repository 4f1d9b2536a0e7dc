// A safetensors file, the weight format of the Hugging Face hub, read in place.
//
// The format: an 8-byte little-endian header length N, N bytes of JSON naming each
// tensor's dtype, shape and byte range [begin, end) inside the data that follows, then
// the data. Nothing in a downloaded file is trusted: the header must be one JSON object,
// every range must lie inside the file, match its shape times its element size and not
// overlap another, and every dtype must be one the format defines. A file that breaks
// any of this is refused with a SafetensorsError that names the file and, where one is
// at fault, the tensor; no tensor of it is handed out.
//
// parse_safetensors works on bytes already in memory (the fuzzer's entry);
// MappedSafetensors maps a file read-only and parses it. Both are immutable once built,
// so any thread may read them at once. Nothing here includes LibTorch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

class SafetensorsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The dtypes the format defines; only the three floating kinds can become parameters.
enum class TensorDtype { f64, f32, f16, bf16, i64, i32, i16, i8, u8, boolean };

// The format's own name of a dtype ("F32", "BF16", ...).
const char* dtype_name(TensorDtype dtype);

// One tensor of a parsed file: a view into the bytes it was parsed from.
struct SafeTensor {
  TensorDtype dtype = TensorDtype::f32;
  std::vector<std::int64_t> shape;
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;

  std::int64_t element_count() const;
};

using SafeTensorMap = std::map<std::string, SafeTensor>;

// The tensors of the `size` bytes at `data`, viewing those bytes (which must outlive the
// result). `label` names the file in errors. Throws SafetensorsError.
SafeTensorMap parse_safetensors(const std::uint8_t* data, std::size_t size,
                                const std::string& label);

// The values of a floating tensor widened to float32, in row-major order, into `out`
// (element_count() floats). `label` and `name` are for the error when the dtype is not
// F32, F16 or BF16.
void copy_tensor_floats(const SafeTensor& tensor, float* out, const std::string& label,
                        const std::string& name);
// The same as a vector.
std::vector<float> tensor_floats(const SafeTensor& tensor, const std::string& label,
                                 const std::string& name);

class MappedSafetensors {
 public:
  // Maps `file` and parses it. Throws SafetensorsError naming the file when it cannot be
  // opened or mapped, or when its layout is damaged.
  explicit MappedSafetensors(const std::filesystem::path& file);
  ~MappedSafetensors();
  MappedSafetensors(const MappedSafetensors&) = delete;
  MappedSafetensors& operator=(const MappedSafetensors&) = delete;

  const SafeTensorMap& tensors() const { return tensors_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  SafeTensorMap tensors_;
};

}  // namespace nimbrel
