// The arithmetic the scene network's image tower runs in, chosen once per process by a
// flag before any network loads.
//
// float32 is exact to the published network and the default. bf16 runs the tower's
// large matrix products (attention projections and the MLP) on bfloat16 copies of their
// weights and inputs, accumulating in float32, and keeps every sum, norm and softmax in
// float32. It pays only where the processor multiplies bfloat16 in hardware (AVX-512
// BF16): elsewhere oneDNN converts in software and the products run several times
// slower than in float32, so the flag is refused there. The text tower (prompts and
// search queries) always runs in float32.
#pragma once

#include <string>

namespace nimbrel {

enum class Precision { float32, bf16 };

// "float32" or "bf16"; anything else throws std::invalid_argument naming both.
Precision parse_precision(const std::string& text);

// Whether this processor multiplies bfloat16 in hardware (AVX-512 BF16).
bool processor_has_bf16();

// Sets the process's precision for networks loaded from now on. bf16 on a processor
// without AVX-512 BF16 throws std::runtime_error with the reason, and nothing changes.
void set_inference_precision(Precision precision);
Precision inference_precision();

}  // namespace nimbrel
