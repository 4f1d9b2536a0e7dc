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
#include "database/events_store.h"
#include "database/library_store.h"
#include "database/people_edits.h"
#include "database/user_edits.h"
#include "dedupe/duplicates.h"
#include "event_engine/grouping_job.h"
#include "face_engine/face_job.h"
#include "image_fixtures.h"
#include "recording_sink.h"
#include "scanner/scan_job.h"
#include "server/grouping_options.h"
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
        "events ORDER BY id",
        "SELECT * FROM user_event_names ORDER BY event_id",
        "SELECT * FROM user_photo_moves ORDER BY photo_id"}) {
    for (const Row& row : c.query(sql)) text += json_dumps(row) + "\n";
    text += "--\n";
  }
  return text;
}

// A JPEG taken at `when` ("YYYY:MM:DD HH:MM:SS") at a position north and east.
std::string photo_at(const std::string& when, double lat, double lon, int seed) {
  const auto dms = [](double degrees) {
    const auto whole = static_cast<std::uint32_t>(degrees);
    const double minutes = (degrees - whole) * 60;
    const auto whole_minutes = static_cast<std::uint32_t>(minutes);
    const auto milli_seconds = static_cast<std::uint32_t>((minutes - whole_minutes) * 60000);
    return std::vector<std::pair<std::uint32_t, std::uint32_t>>{
        {whole, 1}, {whole_minutes, 1}, {milli_seconds, 1000}};
  };
  const std::string exif = test::ExifBuilder()
                               .ascii(test::ExifBuilder::exif, 0x9003, when)
                               .ascii(test::ExifBuilder::gps, 1, "N")
                               .rationals(test::ExifBuilder::gps, 2, dms(lat))
                               .ascii(test::ExifBuilder::gps, 3, "E")
                               .rationals(test::ExifBuilder::gps, 4, dms(lon))
                               .build();
  return test::with_exif_segment(test::jpeg_bytes(test::textured_rgb(96, 72, seed)), exif);
}

constexpr double ZAGREB_LAT = 45.8150, ZAGREB_LON = 15.9819;
constexpr double SPLIT_LAT = 43.5081, SPLIT_LON = 16.4402;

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

  void index(const fs::path& db, Stages& stages, IndexOptions options = {}) {
    Catalogue catalogue(db, sqlite_pool_);
    ::testing::internal::CaptureStdout();
    try {
      run_to_completion([&]() {
        return index_library(catalogue, pool_, library(), models(), stages.sinks(), {}, options);
      });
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
      // The page's grouping with its switch as it starts: trips joined.
      co_await run_event_grouping(sink, catalogue, pool_, page_grouping_options(true));
      co_await detect_duplicates(catalogue, pool_);
    });
    ::testing::internal::GetCapturedStdout();
  }

  // Three days at home and a three-day trip to Split, a day apart each.
  void add_trip_photos() {
    fs::create_directories(library() / "home");
    fs::create_directories(library() / "split");
    int seed = 20;
    for (const char* day : {"2023:03:04", "2023:04:01", "2023:05:06"}) {
      for (const char* time : {"10:00:00", "11:00:00"}) {
        test::write_file(
            library() / "home" /
                (std::string(day).substr(5, 2) + "-" + std::string(time).substr(0, 2) + ".jpg"),
            photo_at(std::string(day) + " " + time, ZAGREB_LAT, ZAGREB_LON, ++seed));
      }
    }
    for (const char* day : {"2023:07:14", "2023:07:15", "2023:07:16"}) {
      test::write_file(library() / "split" / (std::string(day).substr(8, 2) + ".jpg"),
                       photo_at(std::string(day) + " 12:00:00", SPLIT_LAT, SPLIT_LON, ++seed));
    }
  }

  static std::int64_t event_of(const fs::path& db, const std::string& filename) {
    return Connection(db).integer_of("SELECT event_id FROM photos WHERE filename = ?", {filename});
  }
  // The user's edits, made as the page makes them.
  static void rename(const fs::path& db, std::int64_t event, const std::string& name) {
    Connection c(db);
    rename_event_on(c, event, name);
  }
  static void move(const fs::path& db, const std::string& filename, std::int64_t event) {
    Connection c(db);
    move_photo_to_event_on(c, c.integer_of("SELECT id FROM photos WHERE filename = ?", {filename}),
                           event);
  }
  static Json last_event(Stages& stages, const std::string& stage) {
    return json_parse(stages.events(stage).back());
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

// Trips joined as the page joins them, and the user's names and moves kept through a
// regrouping that new photos call for: the same catalogue either way.
TEST_F(Index, GroupsTripsAndKeepsEditsAsThePageDoes) {
  add_trip_photos();
  const fs::path by_page = open_catalogue("page.db");
  const fs::path by_index = open_catalogue("index.db");
  run_page_jobs(by_page);
  Stages first;
  index(by_index, first);
  ASSERT_EQ(dump(by_index), dump(by_page));
  const Json grouped = last_event(first, "events");
  EXPECT_EQ(grouped["trips"], 1) << grouped;
  EXPECT_EQ(grouped["home"]["source"], "inferred") << grouped;
  const std::int64_t trip = event_of(by_index, "14.jpg");
  EXPECT_EQ(event_of(by_index, "16.jpg"), trip) << "the trip's days are one event";

  // The same edits in both: the trip renamed, a home photo moved into it by hand; then a
  // new photo at home, so that the events must be regrouped.
  for (const fs::path& db : {by_page, by_index}) {
    rename(db, event_of(db, "14.jpg"), "Summer in Split");
    move(db, "05-11.jpg", event_of(db, "14.jpg"));
  }
  test::write_file(library() / "home" / "06-10.jpg",
                   photo_at("2023:06:03 10:00:00", ZAGREB_LAT, ZAGREB_LON, 99));
  run_page_jobs(by_page);
  Stages second;
  index(by_index, second);
  EXPECT_EQ(dump(by_index), dump(by_page));

  const Json regrouped = last_event(second, "events");
  EXPECT_EQ(regrouped["names_kept"], 1) << regrouped;
  EXPECT_EQ(regrouped["moves_kept"], 1) << regrouped;
  EXPECT_EQ(regrouped["names_lost"], 0) << regrouped;
  EXPECT_EQ(regrouped["moves_lost"], 0) << regrouped;
  const std::int64_t kept = event_of(by_index, "14.jpg");
  EXPECT_EQ(Connection(by_index).query_one("SELECT name FROM events WHERE id = ?", {kept})["name"],
            "Summer in Split");
  EXPECT_EQ(event_of(by_index, "05-11.jpg"), kept);
  EXPECT_NE(event_of(by_index, "06-10.jpg"), 0);

  // What the page shows after a reload is what the catalogue holds, whoever grouped it.
  Catalogue catalogue(by_index, sqlite_pool_);
  std::optional<GroupingOutcome> outcome;
  run_to_completion([&]() -> Task<> { outcome = co_await read_grouping_outcome(catalogue); });
  ASSERT_TRUE(outcome);
  Json summary = regrouped;
  summary.erase("events");
  EXPECT_EQ(outcome->summary, json_dumps(summary));
}

// A regrouping that would drop a name the user gave is not written without --regroup,
// and the output says so and how to have it anyway.
TEST_F(Index, NeverDropsTheUsersEditsWithoutBeingAsked) {
  const auto home_photo = [this](const std::string& name, const std::string& time, int seed) {
    test::write_file(library() / "day" / name,
                     photo_at("2023:03:04 " + time, ZAGREB_LAT, ZAGREB_LON, seed));
  };
  fs::create_directories(library() / "day");
  home_photo("morning.jpg", "08:00:00", 40);
  home_photo("evening.jpg", "20:00:00", 41);
  home_photo("night.jpg", "21:00:00", 42);
  const fs::path db = open_catalogue("index.db");
  Stages first;
  index(db, first);
  ASSERT_NE(event_of(db, "morning.jpg"), event_of(db, "evening.jpg"));
  rename(db, event_of(db, "morning.jpg"), "Breakfast");
  const std::string named = dump(db);

  // Photos at noon and in the afternoon bridge the gaps: the day becomes one event, whose
  // largest share is the evening's, so the morning's name has no successor.
  home_photo("noon.jpg", "12:00:00", 43);
  home_photo("afternoon.jpg", "16:00:00", 44);
  Stages second;
  index(db, second);
  const Json refused = last_event(second, "events");
  EXPECT_EQ(refused["regrouped"], false) << refused;
  EXPECT_EQ(refused["names_lost"], 1) << refused;
  EXPECT_NE(refused["message"].get<std::string>().find("--regroup"), std::string::npos);
  EXPECT_EQ(Connection(db).integer_of("SELECT COUNT(*) FROM user_event_names"), 1);
  EXPECT_EQ(Connection(db).query_one("SELECT name FROM events WHERE id = ?",
                                     {event_of(db, "morning.jpg")})["name"],
            "Breakfast");
  EXPECT_EQ(Connection(db).integer_of("SELECT COUNT(*) FROM photos WHERE event_id IS NULL"), 2);

  Stages asked;
  index(db, asked, IndexOptions{.regroup = true});
  const Json regrouped = last_event(asked, "events");
  EXPECT_FALSE(regrouped.contains("regrouped")) << regrouped;
  EXPECT_EQ(regrouped["names_lost"], 1) << regrouped;
  EXPECT_EQ(event_of(db, "morning.jpg"), event_of(db, "evening.jpg"));
  EXPECT_EQ(Connection(db).integer_of("SELECT COUNT(*) FROM user_event_names"), 0);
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
  run = run_binary(
      {"index", library().string(), "--db", db, "--models-dir", models().string(), "--regroup"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[events]     done  Events are up to date."), std::string::npos)
      << run.output;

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
