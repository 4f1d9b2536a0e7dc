/*
 * Keeps one process-wide arithmetic choice in an atomic that starts at float32: text is parsed to
 * a Precision, checked against the processor, then stored for inference_precision() to read from
 * whichever thread asks.
 */
#include "clip_engine/precision.h"

#include <atomic>
#include <stdexcept>

namespace nimbrel {
namespace {

std::atomic<Precision> chosen{Precision::float32};

}  // namespace

Precision parse_precision(const std::string& text) {
  if (text == "float32") return Precision::float32;
  if (text == "bf16") return Precision::bf16;
  throw std::invalid_argument("unknown precision \"" + text + "\" (float32 or bf16)");
}

bool processor_has_bf16() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx512bf16") != 0;
#else
  return false;
#endif
}

void set_inference_precision(Precision precision) {
  // Checked before the store, so a refused request leaves the earlier choice standing.
  if (precision == Precision::bf16 && !processor_has_bf16()) {
    throw std::runtime_error(
        "--precision bf16 needs a processor with AVX-512 BF16, which this one lacks; on it "
        "bfloat16 products are slower than float32, so use the default float32");
  }
  chosen.store(precision);
}

Precision inference_precision() { return chosen.load(); }

}  // namespace nimbrel
