#include "plan/left_behind.h"

#include <filesystem>

#include "plan/companions.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

std::string resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return ec ? path.lexically_normal().string() : real.string();
}

}  // namespace

std::vector<std::string> files_below(const std::vector<std::string>& scanned_folders) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& folder : scanned_folders) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      const bool link = fs::is_symlink(status);
      if (!link && !fs::is_regular_file(status)) continue;
      // The catalogue holds a linked file under its target's path.
      std::string path = link ? resolved(it->path()) : it->path().string();
      if (link && !fs::is_regular_file(fs::path(path), ec)) continue;
      if (seen.insert(path).second) out.push_back(std::move(path));
    }
  }
  return out;
}

std::vector<LeftBehind> files_left_behind(const std::vector<std::string>& files,
                                          const std::unordered_set<std::string>& planned,
                                          const std::unordered_set<std::string>& catalogued,
                                          const std::unordered_set<std::string>& unreadable) {
  std::vector<LeftBehind> out;
  for (const auto& path : files) {
    if (planned.contains(path)) continue;
    const char* kind = "unknown";
    if (catalogued.contains(path)) {
      kind = "left_out";
    } else if (unreadable.contains(path)) {
      kind = "unreadable";
    } else if (is_sidecar_name(fs::path(path).filename().string())) {
      kind = "sidecar";
    }
    out.push_back({path, kind});
  }
  return out;
}

}  // namespace nimbrel
