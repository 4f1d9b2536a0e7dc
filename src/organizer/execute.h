// Carrying out an organisation plan: each entry's source is copied or moved to its
// destination, in the plan's member order, with progress every 25 files, a free name
// when the destination is taken, and an error record (the run goes on) for every
// entry that fails.
//
// Main entries move in "move" mode and are copied otherwise; people entries are always
// copied, in "move" mode from wherever the photo's main entry put it.
//
// Every file is journalled in the destination root (see journal.h) before it is
// touched and again once it is in place. A run therefore resumes where an earlier one
// stopped (cancelled, crashed or killed): an entry whose file the journal recorded and
// the destination still holds unchanged (size and MD5) is skipped and counted as
// "already there", a temporary left by an interrupted copy is removed, and nothing is
// copied twice nor given a "_1" name because of our own earlier copy.
//
// The cancel flag is one value for the whole process and belongs to no particular
// run: the first run to see it stops before its next entry and clears it. The flag
// and the jobs are touched on the loop only, so nothing guards them; each entry's file
// work runs on the worker pool while the loop serves other requests.
#pragma once

#include <string>

#include "common/async.h"
#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"

namespace nimbrel {

// Emits {"status": "executing", "total", "done": 0, "mode"}, then {"status":
// "executing", "total", "done", "percent"} at every 25th completed entry, and ends
// with {"status": "done", "total", "done", "errors", "error_list"} (the first 10
// error records) or {"status": "cancelled", ...}; both carry "already_there" last
// when entries were found done by an earlier run. An empty plan gives only
// {"status": "done", "message": "Plan je prazan."}.
//
// `destination_root` is where the journal is kept: the output root of the plan.
// Empty: the run keeps no journal (and so cannot resume). The MD5s recorded come
// from the catalogue where it knows the file, else from the file itself.
Task<> execute_plan(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool, Json plan,
                    std::string mode = "copy", std::string destination_root = "");

// The source path of a plan entry: the key itself, or for a people entry the path
// the key carries after the person's name.
std::string plan_entry_source(const std::string& key);

// The folder all of a plan's destinations lie in: the deepest common folder of their
// parent folders; empty when the plan has no destination text.
std::string common_destination_root(const Json& plan);

// Sets the cancel flag; the next entry of a running execution (or undo) stops it.
void request_cancel();
// Clears the cancel flag.
void reset_cancel();
// True when a cancel was requested and not yet seen; the jobs check it on the loop.
bool cancel_requested();

}  // namespace nimbrel
