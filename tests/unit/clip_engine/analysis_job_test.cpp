// The analysis job end to end on a real catalogue file with the small stand-in model:
// its events, the five columns it writes, and the ways a run can end early.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include "clip_engine/analysis_job.h"
#include "clip_fixture.h"
#include "common/json_text.h"
#include "imaging/decode_budget.h"
#include "recording_sink.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

using test::TinyClip;

using test::RecordingSink;

class AnalysisJob : public ::testing::Test {
 protected:
  AnalysisJob() : tiny_(TinyClip::find()), catalogue_(dir_ / "nimbrel.db", sqlite_pool_) {
    ::testing::internal::CaptureStdout();
    catalogue_.init_db();
    ::testing::internal::GetCapturedStdout();
  }
  ~AnalysisJob() override {
    pool_.join();
    sqlite_pool_.join();
  }
  void SetUp() override {
    if (!tiny_) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  }

  fs::path models() const { return dir_ / "models"; }

  std::int64_t add_photo(const fs::path& path) {
    ScannedPhoto photo;
    photo.path = path.string();
    photo.filename = path.filename().string();
    return catalogue_.run_blocking([&](Connection& c) { return insert_photo_on(c, photo); });
  }

  // Small distinct pictures written as PNG files and catalogued.
  void add_pictures(int count, const std::string& prefix = "p") {
    for (int i = 0; i < count; ++i) {
      const fs::path file = dir_ / (prefix + std::to_string(i) + ".png");
      test::write_file(file, test::png_bytes(test::textured_rgb(24 + i % 5, 20 + i % 7, i)));
      add_photo(file);
    }
  }

  // Runs the job to its end; returns the events, or throws what escaped the job.
  std::vector<std::string> run(std::int64_t batch_size = ANALYSIS_BATCH_SIZE,
                               std::function<void(const Json&)> on_event = {}) {
    RecordingSink sink(std::move(on_event));
    asio::io_context loop;
    std::exception_ptr error;
    ::testing::internal::CaptureStdout();
    asio::co_spawn(loop, run_clip_analysis(sink, catalogue_, pool_, models(), batch_size),
                   [&](std::exception_ptr e) { error = e; });
    loop.run();
    log_ = ::testing::internal::GetCapturedStdout();
    if (error) {
      last_events_ = sink.events;
      std::rethrow_exception(error);
    }
    return sink.events;
  }

  Rows photos() {
    return catalogue_.run_blocking([](Connection& c) {
      return c.query(
          "SELECT id, path, clip_embedding, clip_labels, blur_score, brightness, quality_score, "
          "processed_at FROM photos ORDER BY id");
    });
  }

  std::optional<TinyClip> tiny_;
  test::TempDir dir_;
  asio::thread_pool pool_{2};
  asio::thread_pool sqlite_pool_{2};
  Catalogue catalogue_;
  std::string log_;
  std::vector<std::string> last_events_;
};

TEST_F(AnalysisJob, NothingToDoLoadsNoModel) {
  // The models folder is empty: a load attempt would fail the run.
  EXPECT_EQ(
      run(),
      (std::vector<std::string>{
          R"({"status": "done", "total": 0, "processed": 0, "message": "Sve slike su ve\u0107 obra\u0111ene."})"}));
  EXPECT_EQ(log_.find("[CLIP]"), std::string::npos);
}

TEST_F(AnalysisJob, VideosAndRawFilesAreStampedWithoutAnalysisAndCounted) {
  // Videos and RAWs alone: nothing for the model, so none is loaded (the models folder
  // is empty).
  const std::pair<const char*, const char*> files[] = {
      {"a.mp4", "video"}, {"b.mov", "video"}, {"c.NEF", "raw"}};
  for (const auto& [name, kind] : files) {
    const auto id = add_photo(dir_ / name);
    catalogue_.run_blocking([id, kind = std::string(kind)](Connection& c) {
      c.execute("UPDATE photos SET media_kind = ? WHERE id = ?", {kind, id});
    });
  }
  EXPECT_EQ(
      run(),
      (std::vector<std::string>{
          R"({"status": "done", "total": 0, "processed": 0, "message": "Sve slike su ve\u0107 obra\u0111ene.", "skipped": 3})"}));
  for (const Row& row : photos()) {
    EXPECT_TRUE(row["processed_at"].is_string());
    EXPECT_TRUE(row["clip_embedding"].is_null());
  }
  // Stamped once: a second run has nothing to pass over.
  EXPECT_EQ(run().front().find("skipped"), std::string::npos);
}

TEST_F(AnalysisJob, ReferenceImagesReachTheCatalogue) {
  tiny_->fill_models(models());
  const fs::path broken = dir_ / "broken.png";
  test::write_file(broken, "\x89PNG\r\n\x1a\n truncated");
  add_photo(tiny_->images / "astronaut.png");
  add_photo(broken);
  add_photo(tiny_->images / "chelsea.png");
  EXPECT_EQ(run(), (std::vector<std::string>{
                       R"({"status": "processing", "total": 3, "processed": 0, "percent": 0})",
                       R"({"status": "processing", "total": 3, "processed": 3, "percent": 100.0})",
                       R"({"status": "done", "total": 3, "processed": 3, "percent": 100.0})"}));
  const Rows rows = photos();
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& row : rows) EXPECT_TRUE(row["processed_at"].is_string());
  for (const char* column :
       {"clip_embedding", "clip_labels", "blur_score", "brightness", "quality_score"})
    EXPECT_TRUE(rows[1][column].is_null()) << column;
  const char* names[] = {"astronaut.png", nullptr, "chelsea.png"};
  for (int i : {0, 2}) {
    const Json& want = tiny_->expected["images"][names[i]];
    EXPECT_GE(
        test::cosine(test::floats_of(json_parse(rows[i]["clip_embedding"].get<std::string>())),
                     test::floats_of(want["embedding"])),
        0.99999);
    const Json labels = json_parse(rows[i]["clip_labels"].get<std::string>());
    ASSERT_EQ(labels.size(), CATEGORY_COUNT);
    for (const auto& [key, value] : want["labels"].items())
      EXPECT_NEAR(labels.at(key).get<double>(), value.get<double>(), 1e-4) << key;
    EXPECT_TRUE(rows[i]["blur_score"].is_number());
    EXPECT_GT(rows[i]["quality_score"].get<double>(), 0.0);
  }

  // Everything is stamped, the failed photo included: the next run has nothing to do.
  EXPECT_EQ(
      run(),
      (std::vector<std::string>{
          R"({"status": "done", "total": 0, "processed": 0, "message": "Sve slike su ve\u0107 obra\u0111ene."})"}));
}

TEST_F(AnalysisJob, FailuresThatCanPassLeaveThePhotoForTheNextRun) {
  tiny_->fill_models(models());
  add_pictures(3);
  const fs::path absent = dir_ / "on-a-disk-not-mounted.png";
  const std::int64_t absent_id = add_photo(absent);
  const fs::path broken = dir_ / "broken.png";
  test::write_file(broken, "\x89PNG\r\n\x1a\n truncated");
  const std::int64_t broken_id = add_photo(broken);
  std::vector<std::string> events;
  {
    // A budget too small for any picture refuses the decodes, not the files; in batches
    // of two, so that the photos left behind are not offered again within the run.
    struct Restore {
      ~Restore() { DecodeBudget::process().set_capacity(DEFAULT_DECODE_BUDGET); }
    } restore;
    DecodeBudget::process().set_capacity(1);
    events = run(2);
  }
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(
      events[1],
      R"({"status": "processing", "total": 5, "processed": 2, "percent": 40.0, "retry_later": 2})");
  EXPECT_EQ(
      events[3],
      R"({"status": "processing", "total": 5, "processed": 5, "percent": 100.0, "retry_later": 4})");
  const Json done = json_parse(events[4]);
  EXPECT_EQ(done["retry_later"], 4);
  ASSERT_EQ(done["retry_later_photos"].size(), 4u);
  EXPECT_EQ(done["retry_later_photos"][3]["id"], absent_id);
  EXPECT_EQ(done["retry_later_photos"][3]["path"], absent.string());
  // Only the file that cannot be decoded is done, without values.
  for (const Row& row : photos())
    EXPECT_EQ(row["processed_at"].is_string(), row["id"] == broken_id) << json_dumps(row);

  // The next run analyses the pictures and leaves the absent file once more.
  events = run();
  EXPECT_EQ(events.front(),
            R"({"status": "processing", "total": 4, "processed": 0, "percent": 0})");
  EXPECT_EQ(json_parse(events.back())["retry_later"], 1);
  for (const Row& row : photos()) {
    EXPECT_EQ(row["processed_at"].is_null(), row["id"] == absent_id) << json_dumps(row);
    EXPECT_EQ(row["clip_labels"].is_string(), row["id"] != absent_id && row["id"] != broken_id);
  }
}

TEST_F(AnalysisJob, SeventyPhotosInBatchesOfThirtyTwo) {
  tiny_->fill_models(models());
  add_pictures(70);
  EXPECT_EQ(run(),
            (std::vector<std::string>{
                R"({"status": "processing", "total": 70, "processed": 0, "percent": 0})",
                R"({"status": "processing", "total": 70, "processed": 32, "percent": 45.7})",
                R"({"status": "processing", "total": 70, "processed": 64, "percent": 91.4})",
                R"({"status": "processing", "total": 70, "processed": 70, "percent": 100.0})",
                R"({"status": "done", "total": 70, "processed": 70, "percent": 100.0})"}));
  for (const Row& row : photos()) EXPECT_TRUE(row["clip_labels"].is_string());
}

TEST_F(AnalysisJob, PhotosCataloguedDuringTheRunAreTakenToo) {
  tiny_->fill_models(models());
  add_pictures(3);
  bool added = false;
  const auto events = run(2, [&](const Json& event) {
    if (!added && event["processed"] == 2) {
      add_pictures(2, "late");
      added = true;
    }
  });
  EXPECT_EQ(events.back(), R"({"status": "done", "total": 3, "processed": 5, "percent": 100.0})");
  EXPECT_EQ(events[2], R"({"status": "processing", "total": 3, "processed": 4, "percent": 133.3})");
  for (const Row& row : photos()) EXPECT_TRUE(row["processed_at"].is_string());
}

TEST_F(AnalysisJob, FailedLoadLeavesEverythingAndTheNextRunLoads) {
  add_pictures(2);
  try {
    run();
    ADD_FAILURE() << "the run succeeded without a model";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("clip-vit-base-patch32/model.safetensors is missing"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("make models"), std::string::npos) << e.what();
  }
  EXPECT_EQ(last_events_,
            (std::vector<std::string>{
                R"({"status": "processing", "total": 2, "processed": 0, "percent": 0})"}));
  for (const Row& row : photos()) EXPECT_TRUE(row["processed_at"].is_null());

  tiny_->fill_models(models());
  EXPECT_EQ(run().back(), R"({"status": "done", "total": 2, "processed": 2, "percent": 100.0})");
  EXPECT_NE(log_.find("[CLIP] Model loaded in "), std::string::npos);
  // A later run reuses the loaded engine.
  add_pictures(1, "more");
  run();
  EXPECT_EQ(log_.find("[CLIP] Loading model"), std::string::npos) << log_;
}

TEST_F(AnalysisJob, LockedCatalogueStampsNothingWrongly) {
  tiny_->fill_models(models());
  add_pictures(3);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "nimbrel.db").c_str(), &db), SQLITE_OK);
  // Another writer holds the catalogue from the start event on, for longer than the
  // catalogue's busy wait.
  EXPECT_THROW(run(32,
                   [&](const Json& event) {
                     if (event["processed"] == 0)
                       sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
                   }),
               std::exception);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (const Row& row : photos()) EXPECT_TRUE(row["processed_at"].is_null());
  // With the lock gone the next run does the work.
  EXPECT_EQ(run().back(), R"({"status": "done", "total": 3, "processed": 3, "percent": 100.0})");
}

}  // namespace
}  // namespace nimbrel
