// The offline model files the face tests run on: the published SCRFD detector from
// ../shared/models and the small stand-in recogniser with its expected outputs from
// ../shared/test-models. Tests that need them skip, saying why, when they are absent.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace nimbrel::test {

namespace fs = std::filesystem;

// The shared folder beside the repository (or beside the folder of worktrees), or the
// one named by NIMBREL_SHARED_DIR; empty when none holds the face models.
inline fs::path shared_dir() {
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("NIMBREL_SHARED_DIR")) candidates.emplace_back(env);
  const fs::path source = NIMBREL_SOURCE_DIR;
  candidates.push_back(source.parent_path() / "shared");
  candidates.push_back(source.parent_path().parent_path() / "shared");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c / "models/buffalo_sc/det_500m.onnx", ec) &&
        fs::is_regular_file(c / "test-models/tiny-recogniser/w600k_mbf.onnx", ec))
      return c;
  }
  return {};
}

inline const char* const NO_SHARED_MODELS =
    "the shared model files (../shared/models/buffalo_sc/det_500m.onnx and "
    "../shared/test-models/tiny-recogniser/w600k_mbf.onnx) are not on this machine";

// A models folder in the service's layout: the real detector beside the stand-in
// recogniser, linked from the shared folder. Removed with the object.
class TestModelsDir {
 public:
  explicit TestModelsDir(const fs::path& shared) {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("nimbrel-models-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_ / "buffalo_sc");
    fs::create_symlink(shared / "models/buffalo_sc/det_500m.onnx",
                       path_ / "buffalo_sc/det_500m.onnx");
    fs::create_symlink(shared / "test-models/tiny-recogniser/w600k_mbf.onnx",
                       path_ / "buffalo_sc/w600k_mbf.onnx");
  }
  ~TestModelsDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TestModelsDir(const TestModelsDir&) = delete;
  TestModelsDir& operator=(const TestModelsDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace nimbrel::test
