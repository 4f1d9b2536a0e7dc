#include "clip_engine/analysis_job.h"

#include <optional>
#include <string>
#include <vector>

#include "clip_engine/clip_engine.h"
#include "clip_engine/tensor_memory.h"
#include "common/json_text.h"
#include "common/retry_later.h"
#include "database/analysis_store.h"

namespace nimbrel {

namespace {

// The engine and whether a load is under way; touched only on the loop.
std::shared_ptr<const CLIPEngine> engine;
std::filesystem::path engine_dir;
bool loading = false;

struct LoadingFlag {
  LoadingFlag() { loading = true; }
  ~LoadingFlag() { loading = false; }
};

Json progress(const char* status, std::int64_t total, std::int64_t processed) {
  Json event = Json::object();
  event["status"] = status;
  event["total"] = total;
  event["processed"] = processed;
  return event;
}

}  // namespace

Task<std::shared_ptr<const CLIPEngine>> get_engine(asio::thread_pool& pool,
                                                   std::filesystem::path models_dir) {
  // Another run loading the model: wait for its outcome instead of loading a second copy.
  while (loading) co_await sleep_for(std::chrono::milliseconds(50));
  if (engine && engine_dir == models_dir) co_return engine;
  LoadingFlag flag;
  auto fresh = std::make_shared<CLIPEngine>(models_dir);
  CLIPEngine* target = fresh.get();
  // Loading reads and converts a few hundred megabytes: off the loop, so that pages keep
  // being served meanwhile.
  co_await run_on(pool, [target] { target->load(); });
  engine = std::move(fresh);
  engine_dir = models_dir;
  co_return engine;
}

Task<> run_clip_analysis(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                         std::filesystem::path models_dir, std::int64_t batch_size) {
  const std::int64_t skipped = co_await pass_over_videos(catalogue);
  // Only runs that passed videos over say so; the photo-only events keep their shape.
  auto note_skipped = [skipped](Json& e) {
    if (skipped > 0) e["skipped"] = skipped;
  };
  const std::int64_t total = co_await count_unprocessed_photos(catalogue);
  if (total == 0) {
    Json done = progress("done", 0, 0);
    done["message"] = "Sve slike su već obrađene.";
    note_skipped(done);
    co_await out.emit(done);
    co_return;
  }
  Json start = progress("processing", total, 0);
  start["percent"] = 0;
  note_skipped(start);
  co_await out.emit(start);

  const std::shared_ptr<const CLIPEngine> clip = co_await get_engine(pool, models_dir);
  const CLIPEngine* model = clip.get();
  // The batches' kept tensor memory goes back once the run ends, however it ends.
  struct ReleaseKept {
    ~ReleaseKept() { release_kept_tensor_memory(); }
  } release_at_end;
  std::int64_t processed = 0;
  // Photos left for the next run keep an empty stamp; the cursor keeps this run from
  // taking them again.
  std::int64_t last_id = 0;
  RetryLater retry;
  for (;;) {
    const std::vector<PendingPhoto> batch =
        co_await get_unprocessed_photos_after(catalogue, batch_size, last_id);
    if (batch.empty()) break;
    last_id = batch.back().id;
    std::vector<std::string> paths;
    paths.reserve(batch.size());
    for (const PendingPhoto& photo : batch) paths.push_back(photo.path);
    const std::vector<std::string>* batch_paths = &paths;
    const auto results =
        co_await run_on(pool, [model, batch_paths] { return model->process_batch(*batch_paths); });
    // One committed write per photo: a failure part-way leaves the rest unstamped for
    // the next run.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!results[i] && results[i].can_pass) {
        retry.add(batch[i].id, batch[i].path, results[i].error);
        continue;
      }
      co_await catalogue.update_photo_ai(batch[i].id, results[i].result);
    }
    processed += static_cast<std::int64_t>(batch.size());
    Json event = progress("processing", total, processed);
    event["percent"] =
        round_to(static_cast<double>(processed) / static_cast<double>(total) * 100.0, 1);
    retry.append_to(event, false);
    co_await out.emit(event);
    co_await yield_to_loop();
  }
  Json done = progress("done", total, processed);
  done["percent"] = 100.0;
  note_skipped(done);
  retry.append_to(done, true);
  co_await out.emit(done);
}

}  // namespace nimbrel
