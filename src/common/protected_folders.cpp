#include "common/protected_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/folder_paths.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// The system's own trees: nothing of the user's belongs in them or below them.
constexpr std::array<std::string_view, 14> SYSTEM_TREES = {
    "/bin",    "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",   "/var"};
// Folders that hold other folders (homes, mount points): only a folder inside them is
// anyone's.
constexpr std::array<std::string_view, 6> HOLDERS = {"/home", "/mnt", "/media",
                                                     "/opt",  "/srv", "/tmp"};

std::vector<fs::path> home_folders() {
  std::vector<fs::path> homes;
  if (const char* env = std::getenv("HOME"); env && *env && fs::path(env).is_absolute())
    homes.push_back(fs::path(env).lexically_normal());
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    homes.push_back(fs::path(pw->pw_dir).lexically_normal());
  std::vector<fs::path> out;
  for (const auto& h : homes) {
    for (const auto& f : folder_forms(h)) out.push_back(without_trailing_separator(f));
  }
  return out;
}

const std::string_view* system_tree_of(const fs::path& folder) {
  for (const auto& tree : SYSTEM_TREES) {
    if (folder_inside(folder, fs::path(tree))) return &tree;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> protected_output_folder(const fs::path& folder) {
  const std::string shown = without_trailing_separator(folder.lexically_normal()).string();
  for (const fs::path& f : folder_forms(folder)) {
    const fs::path p = without_trailing_separator(f);
    if (p == p.root_path())
      return "The destination " + shown +
             " is the whole file system; choose a folder of its own for the organised photos";
    if (const auto* tree = system_tree_of(p))
      return "The destination " + shown + " lies in the system's own folder " + std::string(*tree) +
             "; choose a folder of your own";
    for (const auto& holder : HOLDERS) {
      if (p == fs::path(holder))
        return "The destination " + shown +
               " only holds other folders; choose a folder inside it for the organised photos";
    }
    for (const auto& home : home_folders()) {
      if (p == home)
        return "The destination " + shown +
               " is your home folder itself; choose a folder inside it, such as " +
               (home / "Pictures-organised").string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> protected_scan_folder(const fs::path& folder) {
  const std::string shown = without_trailing_separator(folder.lexically_normal()).string();
  // The folder as it resolves: a path through /proc/thread-self/cwd or a link names the
  // folder it leads to.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  const fs::path p = without_trailing_separator(ec ? folder.lexically_normal() : real);
  if (p == p.root_path())
    return "Scanning " + shown +
           " would catalogue the whole file system; choose the folder "
           "that holds your photos";
  if (const auto* tree = system_tree_of(p))
    return "The folder " + shown + " lies in the system's own folder " + std::string(*tree) +
           ", which holds no photos of yours; choose the folder that holds your photos";
  return std::nullopt;
}

}  // namespace nimbrel
