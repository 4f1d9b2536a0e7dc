// Which ONNX Runtime execution providers the face models run on.
//
// Any thread.
#pragma once

#include <string>
#include <vector>

namespace nimbrel {

// The providers to use, best first, given those ONNX Runtime reports as available:
// CUDA then CPU, else Core ML then CPU, else CPU alone. The CPU provider always comes
// last as the fallback. Also returns the log line that names the choice.
struct ProviderChoice {
  std::vector<std::string> providers;
  std::string log_line;
};
ProviderChoice choose_providers(const std::vector<std::string>& available);

// Asks ONNX Runtime for its available providers, prints the choice's log line
// ("[Face] Provider: CPU" on this build) and returns the providers to use.
std::vector<std::string> get_onnx_providers();

}  // namespace nimbrel
