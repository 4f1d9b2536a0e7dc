// Indexing a library from a terminal: the five jobs the page runs one by one (scan,
// scene analysis, face detection, event grouping, duplicate detection), run in that
// order over one folder by the same coroutines, each reporting to a sink of its own.
//
// Every job keeps its own resumable state in the catalogue (catalogued paths, analysis
// stamps, searched photos), so a run that was interrupted or crashed continues where
// it stopped, and a run after a complete one finds nothing to do: events are regrouped
// only when the stored grouping is out of date, and duplicate detection rewrites the
// same marks.
//
// Threads: a coroutine on the loop, like the jobs it drives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/async.h"
#include "common/progress.h"
#include "database/catalogue.h"

namespace nimbrel {

// The stages in the order they run; also the names the sinks are asked for.
inline constexpr const char* INDEX_STAGES[] = {"scan", "analysis", "faces", "events", "duplicates"};

// A fresh sink for the stage named; it receives the stage's progress events as the
// page would, and for "duplicates" the detection's summary with "status": "done".
using StageSinks = std::function<std::unique_ptr<EventSink>(const std::string& stage)>;

struct IndexOptions {
  // Regroup the events even where that drops some of the user's edits (`--regroup`).
  bool regroup = false;
};

// Runs the stages over `folder` (absolute) with the models of `models_dir`. A missing or non-folder
// path fails with Error (invalid input) before anything is written; a stage's failure escapes as it
// is, with what the earlier stages wrote kept. `on_unreadable` hears each file the scan could not
// read, with its reason, once the scan has ended.
//
// Events are grouped as the page groups them (server/grouping_options.h: trips joined, the
// user's home, names and moves carried over). The user's edits are never replaced behind
// their back: a regrouping that would drop an event name or a hand move is not written
// unless `options.regroup`, and the events stage's last event says so; otherwise it
// counts the edits kept. The faces stage's last event counts the people the user named
// or corrected, which every clustering keeps (`people_kept`).
Task<> index_library(Catalogue& catalogue, asio::thread_pool& pool, std::filesystem::path folder,
                     std::filesystem::path models_dir, StageSinks sinks,
                     std::function<void(const std::string&)> on_unreadable = {},
                     IndexOptions options = {});

}  // namespace nimbrel
