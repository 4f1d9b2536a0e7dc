#include "plan/destination.h"

#include <sys/stat.h>

#include <set>

#include "common/folder_paths.h"
#include "common/protected_folders.h"
#include "plan/people_key.h"

namespace nimbrel {

namespace fs = std::filesystem;

fs::path normal_folder(const std::string& text) {
  return without_trailing_separator(fs::path(text).lexically_normal());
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
      if (!folder_inside(d, root))
        return "The destination " + d.string() + " lies outside " + root.string();
    }
    const fs::path source = normal_folder(plan_entry_source(key));
    if (!source.is_absolute()) continue;  // fails as an entry of its own
    trees.insert(source.parent_path().string());
    for (const auto& folder : scanned_folders) {
      if (folder_inside(source, folder)) trees.insert(folder.string());
    }
  }
  const auto roots = folder_forms(root);
  if (!catalogue_file.empty()) {
    for (const auto& c : folder_forms(catalogue_file)) {
      for (const auto& r : roots) {
        if (folder_inside(c, r))
          return "The destination " + root.string() + " holds the catalogue " +
                 catalogue_file.string() + "; choose a folder outside it";
      }
    }
  }
  for (const auto& tree : trees) {
    for (const auto& t : folder_forms(tree)) {
      for (const auto& r : roots) {
        if (folder_inside(r, t))
          return "The destination " + root.string() + " lies inside " + tree +
                 ", which holds photos of this plan; choose a folder outside it";
        if (folder_inside(t, r))
          return "The destination " + root.string() + " holds " + tree +
                 ", which holds photos of this plan; choose a folder outside it";
      }
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
