/*
 * Keeps a row for each file that a scan could not read and reads the rows back, for one session or
 * across them all. Each operation is a separate run_read or run_write on the catalogue, so
 * clearing a session and recording its new failures are separate writes. Rows are inserted or
 * deleted here, not changed, so id order is the order of recording.
 */
#include "database/scan_failures.h"

namespace nimbrel {

const char* const SCAN_FAILURES_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS scan_failures (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL,
    path TEXT NOT NULL,
    reason TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_scan_failures_session ON scan_failures(session_id);
)SQL";

// Nothing in the table makes a path unique; the set folds a path that failed in two sessions into
// one entry.
Task<std::unordered_set<std::string>> list_scan_failure_paths(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::unordered_set<std::string> paths;
    c.for_each_row("SELECT path FROM scan_failures", {},
                   [&paths](const RowView& row) { paths.emplace(row.text(0)); });
    return paths;
  });
}

Task<> forget_scan_failures(Catalogue& catalogue, std::int64_t session_id) {
  co_await catalogue.run_write([&session_id](Connection& c) {
    c.execute("DELETE FROM scan_failures WHERE session_id = ?", {session_id});
  });
}

Task<> record_scan_failure(Catalogue& catalogue, std::int64_t session_id, const ScanFailure& f) {
  co_await catalogue.run_write([&session_id, &f](Connection& c) {
    c.execute("INSERT INTO scan_failures (session_id, path, reason) VALUES (?, ?, ?)",
              {session_id, f.path, f.reason});
  });
}

Task<ScanFailures> read_scan_failures(Catalogue& catalogue, std::int64_t session_id,
                                      std::int64_t limit) {
  // The count ignores the limit: with 250 failures and a limit of 100, count is 250 and files
  // holds the first 100.
  co_return co_await catalogue.run_read([&session_id, &limit](Connection& c) {
    ScanFailures out;
    out.count =
        c.integer_of("SELECT COUNT(*) FROM scan_failures WHERE session_id = ?", {session_id});
    c.for_each_row(
        "SELECT path, reason FROM scan_failures WHERE session_id = ? ORDER BY id LIMIT ?",
        {session_id, limit}, [&out](const RowView& r) {
          out.files.push_back({std::string(r.text(0)), std::string(r.text(1))});
        });
    return out;
  });
}

}  // namespace nimbrel
