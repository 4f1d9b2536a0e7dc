// The catalogue's facts about files, as plan execution needs them: the size and MD5
// recorded at scan time, and the folders that were scanned.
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

// Every folder a scan session was started on, as stored.
std::vector<std::string> scanned_folders_on(Connection& c);

}  // namespace nimbrel
