#include "face_engine/onnx_providers.h"

#include <algorithm>
#include <iostream>

#include <onnxruntime_cxx_api.h>

namespace nimbrel {

ProviderChoice choose_providers(const std::vector<std::string>& available) {
  const auto has = [&available](const char* name) {
    return std::find(available.begin(), available.end(), name) != available.end();
  };
  if (has("CUDAExecutionProvider"))
    return {{"CUDAExecutionProvider", "CPUExecutionProvider"}, "[Face] Provider: CUDA"};
  if (has("CoreMLExecutionProvider"))
    return {{"CoreMLExecutionProvider", "CPUExecutionProvider"}, "[Face] Provider: CoreML (M4)"};
  return {{"CPUExecutionProvider"}, "[Face] Provider: CPU"};
}

std::vector<std::string> get_onnx_providers() {
  ProviderChoice choice = choose_providers(Ort::GetAvailableProviders());
  std::cout << choice.log_line << std::endl;
  return std::move(choice.providers);
}

}  // namespace nimbrel
