// `nimbrel index` on a small library with the stand-in models: the stages it runs, the
// catalogue it writes against the one the page's jobs write one by one, a second run,
// runs stopped at every stage and resumed, and the executable's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/index_library.h"
#include "app/terminal_sink.h"
#include "clip_engine/analysis_job.h"
#include "clip_engine/precision.h"
#include "common/json_text.h"
#include "database/catalogue_store.h"
#include "database/library_store.h"
#include "database/people_edits.h"
#include "dedupe/duplicates.h"
#include "event_engine/grouping_job.h"
#include "face_engine/face_job.h"
#include "image_fixtures.h"
#include "recording_sink.h"
#include "scanner/scan_job.h"
#include "unit/clip_engine/clip_fixture.h"
#include "unit/database/counted_rows.h"
#include "unit/face_engine/shared_models.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Every table the stages write, as text, leaving out the clock's columns.
std::string dump(const fs::path& db) {
  Connection c(db);
  std::string text;
  for (const char* sql :
       {"SELECT id, path, filename, file_size, width, height, file_hash, perceptual_hash, "
        "taken_at, gps_lat, gps_lon, camera_make, camera_model, clip_embedding, clip_labels, "
        "blur_score, brightness, quality_score, event_id, duplicate_group, is_best_in_group, "
        "processed_at IS NOT NULL FROM photos ORDER BY id",
        "SELECT * FROM faces ORDER BY id", "SELECT * FROM face_embeddings ORDER BY face_id",
        "SELECT id, name, thumbnail_path, face_count FROM people ORDER BY id",
        "SELECT id, name, category, start_date, end_date, photo_count, thumbnail_path FROM "
        "events ORDER BY id"}) {
    for (const Row& row : c.query(sql)) text += json_dumps(row) + "\n";
    text += "--\n";
  }
  return text;
}

// The page's stages, each stopping its job (as a page closing its stream does) when
// it reaches event `stop_at` of stage `stop_stage`.
class Stages {
 public:
  explicit Stages(std::string stop_stage = "", int stop_at = -1)
      : stop_stage_(std::move(stop_stage)), stop_at_(stop_at) {}
  StageSinks sinks() {
    return [this](const std::string& stage) -> std::unique_ptr<EventSink> {
      stages.push_back(stage);
      auto* events = &events_[stage];
      const bool stopping = stage == stop_stage_;
      const int stop_at = stop_at_;
      return std::make_unique<test::RecordingSink>([events, stopping, stop_at](const Json& e) {
        events->push_back(json_dumps(e));
        if (stopping && static_cast<int>(events->size()) > stop_at) throw ClientGone();
      });
    };
  }
  const std::vector<std::string>& events(const std::string& stage) { return events_[stage]; }
  std::vector<std::string> stages;

 private:
  std::string stop_stage_;
  int stop_at_;
  std::map<std::string, std::vector<std::string>> events_;
};

class Index : public ::testing::Test {
 protected:
  Index() : clip_(test::TinyClip::find()), faces_shared_(test::shared_dir()) {}
  ~Index() override {
    pool_.join();
    sqlite_pool_.join();
  }

  void SetUp() override {
    if (!clip_) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
    if (faces_shared_.empty()) GTEST_SKIP() << test::NO_SHARED_MODELS;
    clip_->fill_models(models());
    fs::create_directories(models() / "buffalo_sc");
    fs::copy_file(faces_shared_ / "models/buffalo_sc/det_500m.onnx",
                  models() / "buffalo_sc/det_500m.onnx");
    fs::copy_file(faces_shared_ / "test-models/tiny-recogniser/w600k_mbf.onnx",
                  models() / "buffalo_sc/w600k_mbf.onnx");
    // Two faces that are one person, the same picture twice (a duplicate), a cat, a
    // picture without a face, and a file that is no image.
    const fs::path images = clip_->images;
    fs::create_directories(library() / "trip");
    fs::copy_file(images / "astronaut.png", library() / "astronaut.png");
    fs::copy_file(images / "astronaut.png", library() / "trip" / "astronaut copy.png");
    fs::copy_file(images / "chelsea.png", library() / "trip" / "chelsea.png");
    test::write_file(library() / "trip" / "texture.jpg",
                     test::jpeg_bytes(test::textured_rgb(160, 120, 3)));
    test::write_file(library() / "broken.jpg", "\xff\xd8\xff not a picture");
  }

  fs::path models() const { return dir_.path() / "models"; }
  fs::path library() const { return dir_.path() / "library"; }

  // A catalogue file of its own for each way of filling it.
  fs::path open_catalogue(const std::string& name) {
    const fs::path db = dir_.path() / name;
    Catalogue catalogue(db, sqlite_pool_);
    ::testing::internal::CaptureStdout();
    catalogue.init_db();
    ::testing::internal::GetCapturedStdout();
    return db;
  }

  void index(const fs::path& db, Stages& stages) {
    Catalogue catalogue(db, sqlite_pool_);
    ::testing::internal::CaptureStdout();
    try {
      run_to_completion(
          [&]() { return index_library(catalogue, pool_, library(), models(), stages.sinks()); });
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    ::testing::internal::GetCapturedStdout();
  }

  // The five jobs one after another, as the page runs them.
  void run_page_jobs(const fs::path& db) {
    Catalogue catalogue(db, sqlite_pool_);
    test::RecordingSink sink;
    ::testing::internal::CaptureStdout();
    run_to_completion([&]() -> Task<> {
      const std::int64_t session = co_await catalogue.create_session(library().string());
      co_await scan_folder(sink, catalogue, pool_, library().string(), session);
      co_await run_clip_analysis(sink, catalogue, pool_, models());
      co_await run_face_detection(sink, catalogue, pool_, models());
      co_await run_event_grouping(sink, catalogue, pool_);
      co_await detect_duplicates(catalogue, pool_);
    });
    ::testing::internal::GetCapturedStdout();
  }

  std::optional<test::TinyClip> clip_;
  fs::path faces_shared_;
  test::TempDir dir_;
  asio::thread_pool pool_{2};
  asio::thread_pool sqlite_pool_{2};
};

TEST_F(Index, WritesTheCatalogueThePagesJobsWrite) {
  const fs::path by_page = open_catalogue("page.db");
  run_page_jobs(by_page);
  const fs::path by_index = open_catalogue("index.db");
  Stages stages;
  index(by_index, stages);

  EXPECT_EQ(stages.stages,
            (std::vector<std::string>(std::begin(INDEX_STAGES), std::end(INDEX_STAGES))));
  EXPECT_EQ(stages.events("scan").back(),
            R"({"status": "done", "total": 5, "scanned": 5, "skipped": 0, "percent": 100.0})");
  EXPECT_EQ(stages.events("analysis").back(),
            R"({"status": "done", "total": 4, "processed": 4, "percent": 100.0})");
  EXPECT_EQ(
      stages.events("faces").back(),
      R"({"status": "done", "total": 4, "processed": 4, "percent": 100.0, "people_found": 1, "faces_clustered": 2, "faces_total": 2, "outliers": 0})");
  EXPECT_EQ(json_parse(stages.events("events").back())["events_created"], 1);
  EXPECT_EQ(stages.events("duplicates"),
            (std::vector<std::string>{
                R"({"status": "done", "duplicate_groups": 1, "duplicates_found": 1})"}));

  const std::string written = dump(by_index);
  EXPECT_EQ(written, dump(by_page));
  // The dump is no empty comparison: both astronauts carry faces and one person.
  EXPECT_NE(written.find("\"Person 1\""), std::string::npos) << written;
}

TEST_F(Index, ASecondRunFindsNothingToDo) {
  const fs::path db = open_catalogue("index.db");
  Stages first;
  index(db, first);
  const std::string before = dump(db);
  const auto stamps = [&db] {
    return Connection(db).query("SELECT processed_at, scanned_at FROM photos ORDER BY id");
  };
  const Rows stamped = stamps();

  Stages second;
  index(db, second);
  // Only the file that is no image is read again: it was never catalogued.
  EXPECT_EQ(second.events("scan").front(),
            R"({"status": "scanning", "total": 5, "scanned": 4, "skipped": 4, "new": 1})");
  EXPECT_EQ(
      second.events("analysis"),
      (std::vector<std::string>{
          R"({"status": "done", "total": 0, "processed": 0, "message": "Sve slike su ve\u0107 obra\u0111ene."})"}));
  EXPECT_EQ(second.events("faces"),
            (std::vector<std::string>{
                R"({"status": "done", "message": "Nema novih slika za face detection."})"}));
  EXPECT_EQ(
      second.events("events"),
      (std::vector<std::string>{R"({"status": "done", "message": "Events are up to date."})"}));
  EXPECT_EQ(dump(db), before);
  EXPECT_EQ(stamps(), stamped);
}

// Stopped at each stage's every step (the sink throws as a departed client does), then
// run again: the result is the uninterrupted run's.
TEST_F(Index, AStoppedRunResumesToTheSameCatalogue) {
  const fs::path whole = open_catalogue("whole.db");
  Stages uninterrupted;
  index(whole, uninterrupted);
  const std::string want = dump(whole);

  for (const std::string stage : INDEX_STAGES) {
    const std::size_t steps = uninterrupted.events(stage).size();
    for (std::size_t at = 0; at < steps; ++at) {
      SCOPED_TRACE(stage + " at event " + std::to_string(at));
      const fs::path db = open_catalogue(stage + std::to_string(at) + ".db");
      Stages stopped(stage, static_cast<int>(at));
      EXPECT_THROW(index(db, stopped), ClientGone);
      Stages resumed;
      index(db, resumed);
      EXPECT_EQ(dump(db), want);
    }
  }
}

// The status reads kept counts; after every kind of write the jobs and edits make, they
// equal what counting the rows gives.
TEST_F(Index, TheStatusCountsStayExactThroughEveryKindOfWrite) {
  const fs::path db = open_catalogue("counts.db");
  Catalogue catalogue(db, sqlite_pool_);
  test::RecordingSink sink;
  const auto photo_id = [&catalogue](const std::string& filename) {
    return catalogue.run_blocking([&filename](Connection& c) {
      return c.integer_of("SELECT id FROM photos WHERE filename = ?", {filename});
    });
  };
  const auto scan = [&]() -> Task<> {
    const std::int64_t session = co_await catalogue.create_session(library().string());
    co_await scan_folder(sink, catalogue, pool_, library().string(), session);
  };
  const auto face_ids = [&catalogue](const std::string& filename) {
    return catalogue.run_blocking([&filename](Connection& c) {
      std::vector<std::int64_t> ids;
      for (const Row& r : c.query("SELECT f.id FROM faces f JOIN photos p ON p.id = f.photo_id "
                                  "JOIN face_embeddings e ON e.face_id = f.id "
                                  "WHERE p.filename = ?",
                                  {filename}))
        ids.push_back(r["id"].get<std::int64_t>());
      return ids;
    });
  };

  struct Step {
    const char* what;
    std::function<Task<>()> run;
  };
  const std::vector<Step> steps = {
      {"a scan", scan},
      {"the analysis",
       [&]() -> Task<> { co_await run_clip_analysis(sink, catalogue, pool_, models()); }},
      {"face detection",
       [&]() -> Task<> { co_await run_face_detection(sink, catalogue, pool_, models()); }},
      {"event grouping", [&]() -> Task<> { co_await run_event_grouping(sink, catalogue, pool_); }},
      {"duplicate detection", [&]() -> Task<> { co_await detect_duplicates(catalogue, pool_); }},
      {"a face given to a new person",
       [&]() -> Task<> {
         const auto faces = face_ids("astronaut.png");
         co_await catalogue.run_write(
             [&](Connection& c) { assign_faces_to_new_person_on(c, faces, "Ana"); });
       }},
      {"its undo",
       [&]() -> Task<> {
         co_await catalogue.run_write([](Connection& c) { undo_people_edit_on(c); });
       }},
      {"a deleted photo with a face and a duplicate",
       [&]() -> Task<> { co_await delete_photo_rows(catalogue, photo_id("astronaut copy.png")); }},
      {"a photo whose faces go with it by the foreign key",
       [&]() -> Task<> {
         const std::int64_t id = photo_id("chelsea.png");
         co_await catalogue.run_write(
             [id](Connection& c) { c.execute("DELETE FROM photos WHERE id = ?", {id}); });
       }},
      {"a write that fails after changing rows",
       [&]() -> Task<> {
         try {
           co_await catalogue.run_write([](Connection& c) {
             c.execute("DELETE FROM faces");
             c.execute("UPDATE photos SET duplicate_group = NULL, processed_at = NULL");
             throw DatabaseError("stopped on purpose");
           });
         } catch (const DatabaseError&) {
         }
       }},
      {"a rescan, analysis, faces and duplicates after copies were added",
       [&]() -> Task<> {
         fs::copy_file(library() / "astronaut.png", library() / "again.png");
         fs::copy_file(clip_->images / "chelsea.png", library() / "cat.png");
         co_await scan();
         co_await run_clip_analysis(sink, catalogue, pool_, models());
         co_await run_face_detection(sink, catalogue, pool_, models());
         co_await detect_duplicates(catalogue, pool_);
       }},
      {"event grouping again",
       [&]() -> Task<> { co_await run_event_grouping(sink, catalogue, pool_); }},
  };

  LibraryCounts most;
  for (const Step& step : steps) {
    ::testing::internal::CaptureStdout();
    try {
      run_to_completion(step.run);
    } catch (const std::exception& e) {
      ::testing::internal::GetCapturedStdout();
      FAIL() << step.what << ": " << e.what();
    }
    ::testing::internal::GetCapturedStdout();
    LibraryCounts kept;
    run_to_completion([&]() -> Task<> { kept = co_await library_counts(catalogue); });
    const LibraryCounts counted =
        catalogue.run_blocking([](Connection& c) { return test::counted_rows(c); });
    EXPECT_EQ(test::counts_line(kept), test::counts_line(counted)) << "after " << step.what;
    for (auto field :
         {&LibraryCounts::photos, &LibraryCounts::analysed, &LibraryCounts::searched_for_faces,
          &LibraryCounts::faces, &LibraryCounts::people, &LibraryCounts::events,
          &LibraryCounts::duplicate_groups})
      most.*field = std::max(most.*field, counted.*field);
  }
  // Every count was something other than zero along the way.
  EXPECT_EQ(test::counts_line(most),
            "photos 6, analysed 6, searched for faces 6, faces 3, people 2, events 1, "
            "duplicate groups 2");
}

TEST_F(Index, AMissingFolderFailsBeforeAnyWrite) {
  const fs::path db = open_catalogue("index.db");
  Catalogue catalogue(db, sqlite_pool_);
  Stages stages;
  try {
    run_to_completion([&]() {
      return index_library(catalogue, pool_, dir_.path() / "absent", models(), stages.sinks());
    });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    EXPECT_EQ(std::string(e.what()), "Folder ne postoji: " + (dir_.path() / "absent").string());
  }
  EXPECT_TRUE(stages.stages.empty());
  EXPECT_EQ(Connection(db).integer_of("SELECT COUNT(*) FROM scan_sessions"), 0);
}

TEST(ProgressText, PlacesCountsPercentMessageAndSummary) {
  const struct {
    const char* event;
    int bar;
    const char* text;
  } cases[] = {
      {R"({"status": "scanning", "total": 200, "scanned": 64, "percent": 32.0})", 0,
       "scanning 64/200 32.0%"},
      {R"({"status": "processing", "total": 3, "processed": 0, "percent": 0})", 10,
       "[----------] processing 0/3 0.0%"},
      {R"({"status": "scanning", "total": 4, "scanned": 1, "skipped": 1, "new": 3})", 4,
       "[#---] scanning 1/4 25.0%  skipped=1  new=3"},
      {R"({"status": "clustering", "message": "Grupi\u0161em"})", 0, "clustering  Grupišem"},
      {R"({"status": "done", "events_created": 2, "events": [{"id": 1}]})", 0,
       "done  events_created=2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_text(json_parse(c.event), c.bar), c.text) << c.event;
}

// The executable: plain lines on a pipe, and exit statuses with their reasons.
struct CommandRun {
  int status = -1;
  std::string output;
};

CommandRun run_binary(const std::vector<std::string>& args) {
  const char* binary = std::getenv("NIMBREL_BINARY");
  if (!binary) return {};
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  CommandRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(Index, TheCommandReportsEachStageAndWhyItFailed) {
  if (!std::getenv("NIMBREL_BINARY")) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const std::string db = (dir_.path() / "cli.db").string();
  CommandRun run =
      run_binary({"index", library().string(), "--db", db, "--models-dir", models().string()});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {"\n[scan]       done 5/5 100.0%  skipped=0\n",
                           "\n[duplicates] done  duplicate_groups=1  duplicates_found=1\n",
                           "cannot read ", "\nnimbrel index: done\n"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << "a pipe gets no redrawn bar";

  // The image tower's precision: bf16 only where the processor has it in hardware.
  run = run_binary({"index", library().string(), "--db", db, "--models-dir", models().string(),
                    "--precision", "bf16"});
  if (processor_has_bf16()) {
    EXPECT_EQ(run.status, 0) << run.output;
  } else {
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("needs a processor with AVX-512 BF16"), std::string::npos)
        << run.output;
  }
  run = run_binary({"index", library().string(), "--db", db, "--precision", "fp16"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("--precision"), std::string::npos) << run.output;

  run = run_binary({"index", (dir_.path() / "absent").string(), "--db", db});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("nimbrel index: start failed: Folder ne postoji: "), std::string::npos)
      << run.output;

  // Models that cannot be had stop the run at the stage that needs them; what the scan
  // wrote stays.
  fs::create_directories(library() / "more");
  fs::copy_file(clip_->images / "chelsea.png", library() / "more" / "cat.png");
  run = run_binary({"index", library().string(), "--db", db, "--models-dir",
                    (dir_.path() / "no-models").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("nimbrel index: analysis failed: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("make models"), std::string::npos) << run.output;
  EXPECT_EQ(Connection(db).integer_of("SELECT COUNT(*) FROM photos"), 5);
}

}  // namespace
}  // namespace nimbrel
