#include "clip_engine/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/json.h"
#include "common/unique_fd.h"

namespace nimbrel {
namespace {

static_assert(std::endian::native == std::endian::little,
              "safetensors data is little-endian and read in place");

// The format's own ceiling on the header, so a forged length cannot make us parse
// gigabytes of JSON.
constexpr std::uint64_t MAX_HEADER_BYTES = 100'000'000;

struct DtypeInfo {
  const char* name;
  TensorDtype dtype;
  std::size_t size;
};

constexpr DtypeInfo DTYPES[] = {
    {"F64", TensorDtype::f64, 8},      {"F32", TensorDtype::f32, 4}, {"F16", TensorDtype::f16, 2},
    {"BF16", TensorDtype::bf16, 2},    {"I64", TensorDtype::i64, 8}, {"I32", TensorDtype::i32, 4},
    {"I16", TensorDtype::i16, 2},      {"I8", TensorDtype::i8, 1},   {"U8", TensorDtype::u8, 1},
    {"BOOL", TensorDtype::boolean, 1},
};

[[noreturn]] void fail(const std::string& label, const std::string& what) {
  throw SafetensorsError(label + " is not a usable safetensors file: " + what);
}

[[noreturn]] void fail_tensor(const std::string& label, const std::string& name,
                              const std::string& what) {
  fail(label, "tensor " + name + " " + what);
}

// A non-negative integer of the header, or fail.
std::uint64_t header_count(const Json& value, const std::string& label, const std::string& name,
                           const char* field) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  fail_tensor(label, name, std::string("has a ") + field + " entry that is not a whole number");
}

// One header entry checked against the data region of `data_size` bytes at `data`.
SafeTensor read_entry(const std::string& name, const Json& entry, const std::uint8_t* data,
                      std::uint64_t data_size, const std::string& label) {
  if (!entry.is_object()) fail_tensor(label, name, "is not described by an object");
  const auto dtype = entry.find("dtype");
  const auto shape = entry.find("shape");
  const auto offsets = entry.find("data_offsets");
  if (dtype == entry.end() || !dtype->is_string()) fail_tensor(label, name, "has no dtype");
  if (shape == entry.end() || !shape->is_array()) fail_tensor(label, name, "has no shape");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
    fail_tensor(label, name, "has no data_offsets pair");
  }
  const std::string& dtype_text = dtype->get_ref<const std::string&>();
  const auto info = std::find_if(std::begin(DTYPES), std::end(DTYPES),
                                 [&](const DtypeInfo& d) { return dtype_text == d.name; });
  if (info == std::end(DTYPES)) fail_tensor(label, name, "has the unknown dtype " + dtype_text);

  SafeTensor t;
  t.dtype = info->dtype;
  std::uint64_t bytes = info->size;
  for (const Json& dim : *shape) {
    const std::uint64_t d = header_count(dim, label, name, "shape");
    if (d > static_cast<std::uint64_t>(INT64_MAX) || __builtin_mul_overflow(bytes, d, &bytes)) {
      fail_tensor(label, name, "has a shape too large for any file");
    }
    t.shape.push_back(static_cast<std::int64_t>(d));
  }
  const std::uint64_t begin = header_count((*offsets)[0], label, name, "data_offsets");
  const std::uint64_t end = header_count((*offsets)[1], label, name, "data_offsets");
  if (begin > end || end > data_size) {
    fail_tensor(label, name,
                "lies at bytes [" + std::to_string(begin) + ", " + std::to_string(end) +
                    ") outside the " + std::to_string(data_size) + " bytes of data");
  }
  if (end - begin != bytes) {
    fail_tensor(label, name,
                "holds " + std::to_string(end - begin) + " bytes where its dtype and shape need " +
                    std::to_string(bytes));
  }
  t.data = data + begin;
  t.bytes = static_cast<std::size_t>(bytes);
  return t;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // A subnormal half is a normal float: shift the mantissa up to its leading one.
    exponent = 113;
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

const char* dtype_name(TensorDtype dtype) {
  for (const DtypeInfo& d : DTYPES) {
    if (d.dtype == dtype) return d.name;
  }
  return "?";
}

std::int64_t SafeTensor::element_count() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

SafeTensorMap parse_safetensors(const std::uint8_t* data, std::size_t size,
                                const std::string& label) {
  if (size < 8)
    fail(label, "it is too short to hold a header (" + std::to_string(size) + " bytes)");
  std::uint64_t header_size = 0;
  std::memcpy(&header_size, data, 8);
  if (header_size > MAX_HEADER_BYTES || header_size > size - 8) {
    fail(label, "its header claims " + std::to_string(header_size) + " bytes of a " +
                    std::to_string(size) + "-byte file");
  }
  const auto* header_begin = reinterpret_cast<const char*>(data + 8);
  if (header_size == 0 || header_begin[0] != '{') fail(label, "its header is not a JSON object");
  const Json header = Json::parse(header_begin, header_begin + header_size, nullptr,
                                  /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) {
    fail(label, "its header is not a JSON object");
  }
  const std::uint8_t* tensor_data = data + 8 + header_size;
  const std::uint64_t data_size = size - 8 - header_size;

  SafeTensorMap tensors;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    tensors.emplace(name, read_entry(name, entry, tensor_data, data_size, label));
  }
  // Two tensors sharing bytes would let one damaged write change both.
  std::vector<std::pair<const std::uint8_t*, const std::string*>> starts;
  for (const auto& [name, t] : tensors) starts.emplace_back(t.data, &name);
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const SafeTensor& previous = tensors.at(*starts[i - 1].second);
    if (starts[i].first < previous.data + previous.bytes) {
      fail_tensor(label, *starts[i].second, "overlaps tensor " + *starts[i - 1].second);
    }
  }
  return tensors;
}

void copy_tensor_floats(const SafeTensor& t, float* out, const std::string& label,
                        const std::string& name) {
  const auto n = static_cast<std::size_t>(t.element_count());
  switch (t.dtype) {
    case TensorDtype::f32:
      if (n) std::memcpy(out, t.data, n * sizeof(float));
      break;
    case TensorDtype::f16:
    case TensorDtype::bf16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, t.data + 2 * i, 2);
        out[i] = t.dtype == TensorDtype::f16
                     ? half_to_float(v)
                     : std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
      }
      break;
    default:
      throw SafetensorsError(label + ": tensor " + name + " has dtype " + dtype_name(t.dtype) +
                             ", not one of F32, F16 or BF16");
  }
}

std::vector<float> tensor_floats(const SafeTensor& t, const std::string& label,
                                 const std::string& name) {
  std::vector<float> out(static_cast<std::size_t>(t.element_count()));
  copy_tensor_floats(t, out.data(), label, name);
  return out;
}

MappedSafetensors::MappedSafetensors(const std::filesystem::path& file) : file_(file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw SafetensorsError(file.string() + " cannot be opened: " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw SafetensorsError(file.string() + " is not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      throw SafetensorsError(file.string() + " cannot be mapped: " + std::strerror(errno));
    }
  }
  try {
    tensors_ = parse_safetensors(static_cast<const std::uint8_t*>(map_), size_, file.string());
  } catch (...) {
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    throw;
  }
}

MappedSafetensors::~MappedSafetensors() {
  if (map_) ::munmap(map_, size_);
}

}  // namespace nimbrel
