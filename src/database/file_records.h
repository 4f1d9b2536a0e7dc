// The catalogue's facts about files, as plan execution needs them: the size and MD5
// recorded at scan time, the folders that were scanned, and the paths that follow a move.
//
// Synchronous operations on a Connection: call them inside Catalogue::run_read or run_write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.h"

namespace nimbrel {

struct CataloguedFile {
  std::optional<std::int64_t> size;
  std::optional<std::string> md5;
  std::optional<std::int64_t> scanned_at;  // when it was catalogued, seconds since the epoch
};

// Size and MD5 of each catalogued photo among `paths`; paths not catalogued are absent.
std::unordered_map<std::string, CataloguedFile> catalogued_files_on(
    Connection& c, const std::unordered_set<std::string>& paths);

// A file that plan execution (or its undo) moved: its old and its new absolute path.
struct PathChange {
  std::string from;
  std::string to;
};

// Points the catalogue at where moved files went: the photo's `path` and `filename`,
// and the people's and events' `thumbnail_path` that named the old path. A change
// whose old path is not catalogued changes nothing (so a change applied twice is
// harmless); a photo whose new path is already catalogued under another row keeps its
// old path. Returns the number of photos updated. Call inside Catalogue::run_write.
std::int64_t move_photo_paths_on(Connection& c, const std::vector<PathChange>& changes);

// Every folder a scan session was started on, as stored.
std::vector<std::string> scanned_folders_on(Connection& c);

}  // namespace nimbrel
