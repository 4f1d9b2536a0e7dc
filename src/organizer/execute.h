// Carrying out an organisation plan: each entry's source is copied or moved to its
// destination, in the plan's member order, with progress every 25 files, a free name
// when the destination is taken, and an error record (the run goes on) for every
// entry that fails. It never touches the catalogue.
//
// Main entries move in "move" mode and are copied otherwise; people entries are always
// copied, in "move" mode from wherever this run put the photo's main entry.
//
// The cancel flag is one value for the whole process and belongs to no particular
// run: the first run to see it stops before its next entry and clears it. The flag
// and the jobs are touched on the loop only, so nothing guards them.
#pragma once

#include <string>

#include "common/json.h"
#include "common/progress.h"

namespace nimbrel {

// Emits {"status": "executing", "total", "done": 0, "mode"}, then {"status":
// "executing", "total", "done", "percent"} at every 25th completed entry, and ends
// with {"status": "done", "total", "done", "errors", "error_list"} (the first 10
// error records) or {"status": "cancelled", ...}. An empty plan gives only
// {"status": "done", "message": "Plan je prazan."}.
Task<> execute_plan(EventSink& out, Json plan, std::string mode = "copy");

// Sets the cancel flag; the next entry of a running execution stops it.
void request_cancel();
// Clears the cancel flag.
void reset_cancel();

}  // namespace nimbrel
