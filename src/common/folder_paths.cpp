#include "common/folder_paths.h"

namespace nimbrel {
namespace fs = std::filesystem;

fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

bool folder_inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last piece of a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<fs::path> folder_forms(const fs::path& path) {
  std::vector<fs::path> out{path.lexically_normal()};
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (!ec && real != out.front()) out.push_back(real);
  return out;
}

}  // namespace nimbrel
