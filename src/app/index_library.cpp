#include "app/index_library.h"

#include <fstream>

#include "clip_engine/analysis_job.h"
#include "common/errors.h"
#include "database/catalogue_store.h"
#include "database/events_store.h"
#include "database/scan_failures.h"
#include "dedupe/duplicates.h"
#include "event_engine/grouping_job.h"
#include "face_engine/face_job.h"
#include "face_engine/people.h"
#include "scanner/scan_job.h"
#include "server/grouping_options.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

void check_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec))
    throw Error(ErrorKind::invalid_input, "Folder ne postoji: " + folder.string());
  if (!fs::is_directory(folder, ec))
    throw Error(ErrorKind::invalid_input, "Not a folder: " + folder.string());
}

// Present while faces may be stored that no clustering has seen: faces are committed
// photo by photo but people only after the last one, so a run stopped in between leaves
// such faces, and the face job of the next run, finding no new photo, would not cluster
// them.
fs::path people_pending_mark(const Catalogue& catalogue) {
  return catalogue.path().parent_path() /
         (catalogue.path().filename().string() + ".people-pending");
}

void clear_mark(const fs::path& mark) {
  std::error_code ec;
  fs::remove(mark, ec);
}

// Adds to a clustering's last event how many of the user's people it kept.
Task<Json> with_people_kept(Catalogue& catalogue, Json event) {
  const EditCounts edits = co_await read_edit_counts(catalogue);
  if (edits.confirmed_people > 0) event["people_kept"] = edits.confirmed_people;
  co_return event;
}

// Forwards the face job's events and clears the mark as the job reports its clustering
// done, before a stop at that last event could leave the mark behind.
class FaceJobSink : public EventSink {
 public:
  FaceJobSink(EventSink& to, Catalogue& catalogue, const fs::path& mark)
      : to_(to), catalogue_(catalogue), mark_(mark) {}
  Task<> emit(const Json& event) override {
    const std::string status = event.value("status", "");
    if (status == "clustering") clustering_ = true;
    if (status == "done" && clustering_) {
      clear_mark(mark_);
      clustered = true;
      co_await to_.emit(co_await with_people_kept(catalogue_, event));
      co_return;
    }
    co_await to_.emit(event);
  }
  bool clustered = false;

 private:
  EventSink& to_;
  Catalogue& catalogue_;
  const fs::path& mark_;
  bool clustering_ = false;
};

// Tells, on a regrouping refused for the user's edits, how to have it anyway.
class RegroupHintSink : public EventSink {
 public:
  explicit RegroupHintSink(EventSink& to) : to_(to) {}
  Task<> emit(const Json& event) override {
    if (event.value("regrouped", true)) {
      co_await to_.emit(event);
      co_return;
    }
    Json hinted = event;
    hinted["message"] =
        event.value("message", "") + " Run with --regroup to regroup anyway and lose those edits.";
    co_await to_.emit(hinted);
  }

 private:
  EventSink& to_;
};

Task<> find_faces(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                  const fs::path& models_dir) {
  const fs::path mark = people_pending_mark(catalogue);
  const bool pending = co_await run_on(pool, [&mark] {
    std::error_code ec;
    const bool was = fs::exists(mark, ec);
    if (!was && !std::ofstream(mark)) throw Error(ErrorKind::io, "cannot write " + mark.string());
    return was;
  });
  FaceJobSink watching(out, catalogue, mark);
  co_await run_face_detection(watching, catalogue, pool, models_dir);
  if (watching.clustered) co_return;
  if (pending) {
    Json clustering = Json::object();
    clustering["status"] = "clustering";
    clustering["message"] = "Clustering the faces an interrupted run left...";
    co_await out.emit(clustering);
    const ClusterSummary summary = co_await cluster_faces(catalogue, pool);
    clear_mark(mark);
    Json done = Json::object();
    done["status"] = "done";
    append_summary(done, summary);
    co_await out.emit(co_await with_people_kept(catalogue, std::move(done)));
  } else {
    clear_mark(mark);
  }
}

Json up_to_date_event() {
  Json e = Json::object();
  e["status"] = "done";
  e["message"] = "Events are up to date.";
  return e;
}

}  // namespace

Task<> index_library(Catalogue& catalogue, asio::thread_pool& pool, fs::path folder,
                     fs::path models_dir, StageSinks sinks,
                     std::function<void(const std::string&)> on_unreadable, IndexOptions options) {
  co_await run_on(pool, [&folder] { check_folder(folder); });

  const std::string folder_text = folder.string();
  const std::int64_t session = co_await catalogue.create_session(folder_text);
  {
    const auto sink = sinks("scan");
    co_await scan_folder(*sink, catalogue, pool, folder_text, session, true);
    // Inside the scan's scope: the notes are written through its sink, which must
    // still be there.
    if (on_unreadable) {
      // The scan keeps each file it could not read, with its reason, in the catalogue.
      const ScanFailures failures = co_await read_scan_failures(catalogue, session, 1000);
      for (const ScanFailure& f : failures.files) on_unreadable(f.path + ": " + f.reason);
    }
  }
  {
    const auto sink = sinks("analysis");
    co_await run_clip_analysis(*sink, catalogue, pool, models_dir);
  }
  {
    const auto sink = sinks("faces");
    co_await find_faces(*sink, catalogue, pool, models_dir);
  }
  {
    // Grouping gives every event a new id, so a grouping that still holds is kept.
    const auto sink = sinks("events");
    if (co_await events_out_of_date(catalogue)) {
      GroupingOptions grouping = page_grouping_options(true);
      grouping.keep_every_edit = !options.regroup;
      RegroupHintSink hinted(*sink);
      co_await run_event_grouping(hinted, catalogue, pool, std::move(grouping));
    } else {
      co_await sink->emit(up_to_date_event());
    }
  }
  {
    const auto sink = sinks("duplicates");
    Json summary = co_await detect_duplicates(catalogue, pool);
    Json done = Json::object();
    done["status"] = "done";
    for (auto& [key, value] : summary.items()) done[key] = std::move(value);
    co_await sink->emit(done);
  }
}

}  // namespace nimbrel
