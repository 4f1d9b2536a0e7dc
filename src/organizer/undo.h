// Undoing what plan execution did in one destination root, as its journal records it.
//
// Walking the journal from the latest file backwards: a moved file goes back to its
// recorded source path, but only when that path is free and the file still has the
// recorded size and MD5; a copy we made is removed, but only when it is unchanged.
// Anything else is left where it is and listed with the reason. Then the folders we
// created are removed, deepest first, where they are empty. Every file undone is
// journalled as "undone", so an undo that was cancelled or failed part-way carries on
// where it stopped, and a later execution of the same plan starts afresh.
//
// Threads: a job on the loop; the file work runs on the worker pool. It stops before
// its next file when the process-wide cancel flag (see execute.h) is set.
#pragma once

#include <string>

#include "common/async.h"
#include "common/progress.h"

namespace nimbrel {

// Emits {"status": "undoing", "total", "done": 0}, {"status": "undoing", "total",
// "done", "percent"} at every 25th file undone, and ends with {"status": "done",
// "total", "done", "left", "left_list"} (the first 10 files left, each {"file",
// "reason"}) and "folders_removed", or with {"status": "cancelled", "total", "done",
// "message"}. A journal with nothing left to undo gives only {"status": "done",
// "total": 0, "message": "Nothing to undo."}.
Task<> undo_execution(EventSink& out, asio::thread_pool& pool, std::string destination_root);

}  // namespace nimbrel
