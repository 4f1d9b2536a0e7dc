// Carrying out an organisation plan: each entry's source is copied or moved to its
// destination, in the plan's member order, with progress every 25 files, a free name
// when the destination is taken, and an error record (the run goes on) for every
// entry that fails.
//
// Main entries move in "move" mode and are copied otherwise; people entries are always
// copied, in "move" mode from wherever the photo's main entry put it. A moved photo's
// path and file name in the catalogue follow it, in the step in which the journal
// records the move done; copies leave the catalogue as it is.
//
// Every file is journalled in the output folder (see journal.h) before it is touched
// and again once it is in place. A run therefore resumes where an earlier one stopped
// (cancelled, crashed or killed): an entry whose file the journal recorded and the
// destination still holds unchanged (size and MD5) is skipped and counted as "already
// there", a temporary left by an interrupted copy is removed, and nothing is copied
// twice nor given a "_1" name because of our own earlier copy. Destinations outside
// the output folder, also through links, are refused entry by entry.
//
// Files go in batches of up to 25: copies are written under their temporary names,
// then the data, the journal's "started" lines and (after the renames) the folders
// are made durable once per batch, so that a line is on the disk before the rename or
// unlink it describes without paying one disk flush per file.
//
// Cancel reaches runs through the tickets below: a request without a folder stops
// every run in progress at that moment, one with a folder only the runs into it. Each
// run checks its own ticket before its next batch; nothing outlives a run. The tickets
// and the jobs are touched on the loop only, so nothing guards them; the file work
// runs on the worker pool while the loop serves other requests.
#pragma once

#include <memory>
#include <string>

#include "common/async.h"
#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "plan/people_key.h"
#include "transfer/journal.h"

namespace nimbrel {

// Emits {"status": "executing", "total", "done": 0, "mode"}, then {"status":
// "executing", "total", "done", "percent"} at every 25th completed entry, and ends
// with {"status": "done", "total", "done", "errors", "error_list"} (the first 10
// error records) or {"status": "cancelled", ...}; both carry "already_there" when
// entries were found done by an earlier run and then "unreadable" when the journal
// held lines that could not be read, each only when not zero. An empty plan gives
// only {"status": "done", "message": "Plan je prazan."}.
//
// `journal` is the output folder's journal, opened (and so locked) by the caller; null:
// the run keeps no journal (and so cannot resume).
Task<> execute_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool, Json plan,
                    std::string mode, std::shared_ptr<Journal> journal);
// The same with the journal of `destination_root` opened at the start of the job (a
// conflict with another run then ends the stream with its error event); empty: none.
Task<> execute_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool, Json plan,
                    std::string mode = "copy", std::string destination_root = "");

// The folder all of a plan's destinations lie in: the deepest common folder of their
// parent folders; empty when the plan has no destination text.
std::string common_destination_root(const Json& plan);

// A run in progress (an execution or an undo), known by its output folder while it
// lasts, so that a cancel request can reach it. Loop only.
class RunTicket {
 public:
  explicit RunTicket(std::string root);
  ~RunTicket();
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;
  bool cancelled() const { return cancelled_; }

 private:
  friend std::size_t request_cancel();
  friend std::size_t request_cancel(const std::string& root);
  std::string root_;
  bool cancelled_ = false;
};

// Asks every run in progress now to stop before its next batch; returns how many.
std::size_t request_cancel();
// Asks only the runs into `root` (an absolute, normal path) to stop; returns how many.
std::size_t request_cancel(const std::string& root);

}  // namespace nimbrel
