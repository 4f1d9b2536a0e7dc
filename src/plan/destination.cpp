#include "plan/destination.h"

#include <sys/stat.h>

#include <set>

#include "common/protected_folders.h"
#include "plan/people_key.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies below it; both lexically normal and absolute.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last piece of a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Both the lexical form and, where it resolves, the form with links followed, so a
// link to the photos folder is no way around the check.
std::vector<fs::path> forms(const fs::path& p) {
  std::vector<fs::path> out{p};
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && real != p) out.push_back(real);
  return out;
}

}  // namespace

fs::path normal_folder(const std::string& text) {
  fs::path p = fs::path(text).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();  // "/a/b/" -> "/a/b"
}

std::string relative_destination_message(const std::string& text) {
  return "The destination must be an absolute path: " + text;
}

std::optional<std::string> plan_destination_problem(const Json& plan, const fs::path& root,
                                                    bool root_given,
                                                    const std::vector<std::string>& scanned,
                                                    const fs::path& catalogue_file) {
  if (auto problem = protected_output_folder(root)) return problem;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return "The destination is a file, not a folder: " + root.string();
  std::set<std::string> trees;  // sorted: the outermost folder is named first
  std::vector<fs::path> scanned_folders;
  for (const auto& f : scanned) {
    if (fs::path(f).is_absolute()) scanned_folders.push_back(normal_folder(f));
  }
  for (const auto& [key, dest] : plan.items()) {
    if (root_given && dest.is_string()) {
      const fs::path d = normal_folder(dest.get<std::string>());
      if (!inside(d, root))
        return "The destination " + d.string() + " lies outside " + root.string();
    }
    const fs::path source = normal_folder(plan_entry_source(key));
    if (!source.is_absolute()) continue;  // fails as an entry of its own
    trees.insert(source.parent_path().string());
    for (const auto& folder : scanned_folders) {
      if (inside(source, folder)) trees.insert(folder.string());
    }
  }
  const auto roots = forms(root);
  if (!catalogue_file.empty()) {
    for (const auto& c : forms(catalogue_file.lexically_normal())) {
      for (const auto& r : roots) {
        if (inside(c, r))
          return "The destination " + root.string() + " holds the catalogue " +
                 catalogue_file.string() + "; choose a folder outside it";
      }
    }
  }
  for (const auto& tree : trees) {
    for (const auto& t : forms(tree)) {
      for (const auto& r : roots) {
        if (inside(r, t))
          return "The destination " + root.string() + " lies inside " + tree +
                 ", which holds photos of this plan; choose a folder outside it";
        if (inside(t, r))
          return "The destination " + root.string() + " holds " + tree +
                 ", which holds photos of this plan; choose a folder outside it";
      }
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
