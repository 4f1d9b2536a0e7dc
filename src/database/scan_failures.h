// The files a scan could not read, each with the reason it failed, kept with the scan
// session that met them, so that the page can list them after a reload or a restart.
//
// A session's list is written by its scan job, one committed row per file as the scan
// reaches it, and cleared when the session is scanned again (the files are then read
// again and fail again). Call the Task operations from the loop.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

// The creation script of the table, only where missing.
extern const char* const SCAN_FAILURES_SCHEMA;

struct ScanFailure {
  std::string path;    // as the listing found it
  std::string reason;  // the reader's own words
};

struct ScanFailures {
  std::int64_t count = 0;          // every unreadable file of the session
  std::vector<ScanFailure> files;  // the first `limit` of them, in the order met
};

// Every path a scan has failed on and not yet read since, whatever its session.
Task<std::unordered_set<std::string>> list_scan_failure_paths(Catalogue& catalogue);

Task<> forget_scan_failures(Catalogue& catalogue, std::int64_t session_id);
Task<> record_scan_failure(Catalogue& catalogue, std::int64_t session_id, const ScanFailure& f);
Task<ScanFailures> read_scan_failures(Catalogue& catalogue, std::int64_t session_id,
                                      std::int64_t limit);

}  // namespace nimbrel
