// The face detection job: searches every analysed photo not searched before for faces,
// stores what it finds (or a placeholder row when it finds none, or the file cannot be
// decoded), then re-clusters all faces into people. A photo whose search failed for a
// reason that may pass (the decode budget, a read error) gets no row, so the next run
// searches it again; it is counted and named in the events (RetryLater).
//
// Progress events, in order: either only "done" with "Nema novih slika za face
// detection." (nothing to search; people are left as they are), or "detecting" (total,
// processed 0, percent 0) before the models load, "detecting" after every batch of
// `batch_size` photos (percent to one decimal), "clustering" and a last "done" with
// percent 100.0 and the clustering summary's keys.
//
// Each photo's faces are committed on their own, so an interrupted run loses at most the
// photo in hand. One job at a time: a second one started while the first runs ends at
// once with an error instead of storing every face twice.
//
// Threads: a coroutine on the loop; detection and the model load run on `pool`.
#pragma once

#include <filesystem>

#include "common/async.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "face_engine/face_engine.h"

namespace nimbrel {

// The process's face detector, loaded from `models_dir` on first use (on `pool`, while
// the loop keeps serving). A failed load leaves the slot empty and rethrows; the next call
// tries again. Call from the loop only.
Task<FaceEngine*> get_engine(asio::thread_pool& pool, const std::filesystem::path& models_dir);

// Empties the slot (tests only: a later get_engine loads again).
void release_engine();

Task<> run_face_detection(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                          const std::filesystem::path& models_dir, int batch_size = 16);

// Re-clusters every face now, the same way the face job does after detecting: a
// "clustering" event, then "done" with the clustering summary's keys and `people`, the
// number of people afterwards. Refused (conflict) while a face job runs, and the other way
// round.
Task<> run_face_clustering(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool);

}  // namespace nimbrel
