#include "face_engine/face_job.h"

#include <memory>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/retry_later.h"
#include "database/faces_store.h"
#include "face_engine/people.h"

namespace nimbrel {

namespace {

// The process-wide slot; touched on the loop only.
std::unique_ptr<FaceEngine> loaded_engine;
bool job_running = false;

Json event(const char* status) {
  Json e = Json::object();
  e["status"] = status;
  return e;
}

std::string embedding_text(const std::vector<float>& embedding) {
  Json values = Json::array();
  for (const float v : embedding) values.push_back(static_cast<double>(v));
  return json_dumps(values);
}

std::vector<FaceRow> rows_of(const std::vector<FaceRecord>& records) {
  std::vector<FaceRow> rows;
  rows.reserve(records.size());
  for (const FaceRecord& r : records)
    rows.push_back(
        {embedding_text(r.embedding), r.bbox_x, r.bbox_y, r.bbox_w, r.bbox_h, r.confidence});
  return rows;
}

struct SearchedPhoto {
  std::vector<FaceRow> rows;
  std::optional<std::string> retry_reason;
};

// Marks the job as running for its lifetime, on every path out.
struct RunningFlag {
  RunningFlag() {
    if (job_running) throw Error(ErrorKind::conflict, "Face detection is already running.");
    job_running = true;
  }
  ~RunningFlag() { job_running = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
};

}  // namespace

Task<FaceEngine*> get_engine(asio::thread_pool& pool, const std::filesystem::path& models_dir) {
  if (loaded_engine) co_return loaded_engine.get();
  auto engine = std::make_unique<FaceEngine>(models_dir);
  FaceEngine* loading = engine.get();
  co_await run_on(pool, [loading] { loading->load(); });
  if (!loaded_engine) loaded_engine = std::move(engine);
  co_return loaded_engine.get();
}

void release_engine() { loaded_engine.reset(); }

Task<> run_face_detection(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                          const std::filesystem::path& models_dir, int batch_size) {
  const RunningFlag running;
  if (batch_size < 1) batch_size = 1;
  const std::vector<PhotoToSearch> photos =
      co_await catalogue.run_read([](Connection& c) { return list_photos_without_faces(c); });
  const std::int64_t videos =
      co_await catalogue.run_read([](Connection& c) { return count_videos(c); });
  // Only libraries holding videos say so; the photo-only events keep their shape.
  auto note_skipped = [videos](Json& e) {
    if (videos > 0) e["skipped"] = videos;
  };
  if (photos.empty()) {
    Json done = event("done");
    done["message"] = "Nema novih slika za face detection.";
    note_skipped(done);
    co_await out.emit(done);
    co_return;
  }
  const auto total = static_cast<std::int64_t>(photos.size());
  Json first = event("detecting");
  first["total"] = total;
  first["processed"] = 0;
  first["percent"] = 0;
  note_skipped(first);
  co_await out.emit(first);

  FaceEngine* engine = co_await get_engine(pool, models_dir);
  std::int64_t processed = 0;
  RetryLater retry;
  for (std::size_t start = 0; start < photos.size();
       start += static_cast<std::size_t>(batch_size)) {
    const std::size_t end = std::min(photos.size(), start + static_cast<std::size_t>(batch_size));
    for (std::size_t i = start; i < end; ++i) {
      const PhotoToSearch& photo = photos[i];
      const SearchedPhoto searched = co_await run_on(pool, [engine, &photo] {
        Detection found = engine->detect(photo.path);
        return SearchedPhoto{rows_of(found.faces), std::move(found.retry_reason)};
      });
      ++processed;
      // Unknown is not "no faces": without a row the photo stays unsearched.
      if (searched.retry_reason) {
        retry.add(photo.id, photo.path, *searched.retry_reason);
        continue;
      }
      co_await catalogue.run_write(
          [&](Connection& c) { insert_photo_faces(c, photo.id, searched.rows); });
    }
    Json progress = event("detecting");
    progress["total"] = total;
    progress["processed"] = processed;
    progress["percent"] =
        round_to(static_cast<double>(processed) / static_cast<double>(total) * 100.0, 1);
    retry.append_to(progress, false);
    co_await out.emit(progress);
    co_await yield_to_loop();
  }

  Json clustering = event("clustering");
  clustering["message"] = "Grupišem lica po osobama...";
  co_await out.emit(clustering);
  const ClusterSummary summary = co_await cluster_faces(catalogue, pool);
  Json done = event("done");
  done["total"] = total;
  done["processed"] = processed;
  done["percent"] = 100.0;
  note_skipped(done);
  append_summary(done, summary);
  retry.append_to(done, true);
  co_await out.emit(done);
}

Task<> run_face_clustering(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool) {
  const RunningFlag running;
  Json clustering = event("clustering");
  clustering["message"] = "Grupišem lica po osobama...";
  co_await out.emit(clustering);
  const ClusterSummary summary = co_await cluster_faces(catalogue, pool);
  Json done = event("done");
  append_summary(done, summary);
  done["people"] = co_await catalogue.run_read([](Connection& c) { return count_people(c); });
  co_await out.emit(done);
}

}  // namespace nimbrel
