// The folder scan job: catalogues every image file below a folder.
//
// It lists the tree, leaves out the files whose resolved path the catalogue already
// holds, reads the others in batches of 64 on the worker pool (the files of a batch
// several at once), inserts each readable file as its own committed `photos` row in
// listing order, keeps the scan session's
// row current (each update written before the event that reports it) and reports one
// progress event per batch.
//
// Runs on the loop as a coroutine; the sink's emit() paces it, and a client that goes
// away stops it after its last committed insert.
#pragma once

#include <cstdint>
#include <string>

#include "common/async.h"
#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"

namespace nimbrel {

inline constexpr std::size_t SCAN_BATCH_SIZE = 64;

// Scans `folder_path` (the session's text, as given) for session `session_id`. With
// `resume`, files already catalogued are skipped. A missing folder fails with
// Error (invalid input) "Folder ne postoji: {folder_path}" before any event or session write.
// Each file that cannot be read is kept with the session, with the reason, as the scan
// reaches it (scan_failures.h); a session scanned again starts its list afresh.
Task<> scan_folder(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                   std::string folder_path, std::int64_t session_id, bool resume = true);

}  // namespace nimbrel
