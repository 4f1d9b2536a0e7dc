// Undoing what plan execution did in one output folder, as its journal records it.
//
// Walking the journal from the latest file backwards: a moved file goes back to its
// recorded source path, but only when that path is free and the file still has the
// recorded size and MD5, and the catalogue's path follows it back; a copy we made is
// removed, but only when it is unchanged. An entry whose MD5 is missing or malformed
// matches nothing (a copy stopped before its MD5 was known is ours only when it equals
// its source). Anything else is left where it is and listed with the reason. Then the
// folders we created are removed, deepest first, where they are empty.
//
// Undo acts only inside the output folder: destinations, temporaries and folders whose
// path, once links are followed, leads elsewhere are left alone, and journal lines
// that cannot be read are never acted on (their number ends the stream). A journal
// that was copied or moved with its folder speaks of that folder (its paths are
// relative), so undoing a backup acts on the backup, never on the original.
//
// Every file undone is journalled as "undone", so an undo that was cancelled or failed
// part-way carries on where it stopped, and a later execution of the same plan starts
// afresh.
//
// Threads: a job on the loop; the file work runs on the worker pool. A cancel request
// for every run or for this folder (see execute.h) stops it before its next batch.
#pragma once

#include <memory>
#include <string>

#include "common/async.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "transfer/journal.h"

namespace nimbrel {

// Emits {"status": "undoing", "total", "done": 0}, {"status": "undoing", "total",
// "done", "percent"} at every 25th file undone, and ends with {"status": "done",
// "total", "done", "left", "left_list"} (the first 10 files left, each {"file",
// "reason"}) and "folders_removed", or with {"status": "cancelled", "total", "done",
// "message"}. A journal with nothing left to undo gives only {"status": "done",
// "total": 0, "message": "Nothing to undo."}. Each final event carries "unreadable"
// last when the journal held lines that could not be read.
//
// `journal` is the output folder's journal, opened (and so locked) by the caller.
Task<> undo_execution(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                      std::shared_ptr<Journal> journal);
// The same with the journal of `destination_root` opened at the start of the job.
Task<> undo_execution(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                      std::string destination_root);

}  // namespace nimbrel
