// Where the published model files and the small stand-in models live for tests: the
// folder `shared/` beside the checkout (or beside the folder holding the checkout), or
// the one NIMBREL_SHARED_DIR names. Tests that need it skip, saying why, when it is absent.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace nimbrel::test {

inline std::optional<std::filesystem::path> clip_shared_dir() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("NIMBREL_SHARED_DIR"); env && *env)
    candidates.emplace_back(env);
  const fs::path source(NIMBREL_SOURCE_DIR);
  candidates.push_back(source.parent_path() / "shared");
  candidates.push_back(source.parent_path().parent_path() / "shared");
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "test-models" / "tiny-clip" / "expected.json", ec)) return dir;
  }
  return std::nullopt;
}

inline constexpr const char* NO_CLIP_SHARED_DIR =
    "the shared model files are absent (no shared/test-models beside the checkout and no "
    "NIMBREL_SHARED_DIR)";

}  // namespace nimbrel::test
