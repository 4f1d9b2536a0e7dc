// The analysis job: runs the scene classifier over every catalogued photo that has no
// processed_at stamp yet, in batches, stores each photo's five analysis values (null
// when its file cannot be decoded) and stamps it, so that such a photo is tried once. A
// photo that failed for a reason that may pass (the decode budget, a read error) is left
// unstamped for the next run, and counted and named in the events (RetryLater).
//
// Progress events, in order: "done" with total 0 and "Sve slike su već obrađene." when
// nothing awaits analysis (the model is then not loaded); otherwise "processing" with
// percent 0, one "processing" event after each batch with percent rounded to one
// decimal, and "done" with percent 100.0. Photos catalogued while the job runs are
// taken too, so processed (and percent) can pass the total counted at the start.
//
// Threads: a job on the loop. The model loads on `pool` (other runs wait for that one
// load rather than start their own) and each batch is analysed on `pool`; catalogue
// work runs on the catalogue's own pool. A failure (a model that cannot be loaded, a
// failing batch, a catalogue error) escapes the job: photos already written keep their
// values and stamps, the rest stay for the next run, and a failed load is tried again
// by the next run.
#pragma once

#include <filesystem>
#include <memory>

#include "common/async.h"
#include "common/progress.h"
#include "database/catalogue.h"

namespace nimbrel {

class CLIPEngine;

inline constexpr std::int64_t ANALYSIS_BATCH_SIZE = 32;

// Paths are taken by value: a coroutine outlives the caller's temporaries.
//
// The process's engine for `models_dir`, loaded on first use and kept only once its
// load has succeeded. Call from the loop.
Task<std::shared_ptr<const CLIPEngine>> get_engine(asio::thread_pool& pool,
                                                   std::filesystem::path models_dir);

Task<> run_clip_analysis(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                         std::filesystem::path models_dir,
                         std::int64_t batch_size = ANALYSIS_BATCH_SIZE);

}  // namespace nimbrel
