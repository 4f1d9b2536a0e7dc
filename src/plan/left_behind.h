// The files below the scanned folders that a plan leaves where they are, each with the
// reason, so that the user learns of them before the old folders are given up.
//
// Blocking file-system work: call from the worker pool.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace nimbrel {

struct LeftBehind {
  std::string path;  // as found below the scanned folder, symbolic links resolved
  // "sidecar" (.xmp, .aae, .json with no photo to travel with), "unreadable" (the scan
  // could not read it), "left_out" (catalogued, but the plan's options leave it out) or
  // "unknown" (a kind of file the library does not catalogue).
  std::string kind;
};

// Every regular file at any depth below each of `scanned_folders` (symbolic links to
// folders not followed, a linked file under its target's path, unreadable folders
// passed over, a file below two of them listed once), in the order found.
std::vector<std::string> files_below(const std::vector<std::string>& scanned_folders);

// The `files` whose path is not in `planned`, in their order. `catalogued` holds the
// catalogue's paths (and companions of catalogued files), `unreadable` the paths the scan
// failed on.
std::vector<LeftBehind> files_left_behind(const std::vector<std::string>& files,
                                          const std::unordered_set<std::string>& planned,
                                          const std::unordered_set<std::string>& catalogued,
                                          const std::unordered_set<std::string>& unreadable);

}  // namespace nimbrel
