/*
 * Walks a folder tree and collects the paths whose names look like photos, videos or RAW files.
 * list_image_files keeps a stack of directories still to visit; list_one reads one of them,
 * appends its matches to the shared output and hands back the subdirectories to push. RAW files
 * paired with a picture are dropped only at the end, once the whole list is known.
 */
#include "scanner/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "imaging/raw_io.h"
#include "scanner/photo_reader.h"
#include "scanner/raw_reader.h"
#include "scanner/video_reader.h"

namespace nimbrel {

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_real_directory(const std::string& path, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  // Some file systems do not report entry types, and only then is the extra lstat paid for. It is
  // lstat, not stat, so that a link to a directory is not followed, which also keeps link loops
  // out of the walk.
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends the matching entries of one directory to `out` and returns its real
// subdirectories, both in the order the file system gives them.
std::vector<std::string> list_one(const std::string& dir, bool is_root,
                                  std::vector<std::string>& out) {
  std::unique_ptr<DIR, DirClose> handle(::opendir(dir.c_str()));
  if (!handle) {
    if (errno == EACCES || errno == EPERM || (is_root && errno == ENOTDIR)) return {};
    throw std::runtime_error(std::string(std::strerror(errno)) + ": " + dir);
  }
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + dir);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string path = join(dir, name);
    if (has_supported_extension(name) || has_video_extension(name) || has_raw_extension(name))
      out.push_back(path);
    // The path is moved away here, so this must stay after the push_back that copies it.
    if (is_real_directory(path, *entry)) subdirs.push_back(std::move(path));
  }
  return subdirs;
}

}  // namespace

std::vector<std::string> list_image_files(const std::string& folder_path) {
  std::vector<std::string> out;
  // Depth first with an explicit stack: deep trees must not exhaust the thread's stack.
  std::vector<std::pair<std::string, bool>> pending{{folder_path, true}};
  while (!pending.empty()) {
    auto [dir, is_root] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirs = list_one(dir, is_root, out);
    // Pushed in reverse so that the first subdirectory is popped first: for a and b the stack gets
    // b, then a, and all of a is listed before b.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.emplace_back(*it, false);
  }
  return without_paired_raws(std::move(out));
}

}  // namespace nimbrel
