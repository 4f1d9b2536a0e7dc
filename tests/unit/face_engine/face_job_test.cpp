// People clustering and the face detection job on a real catalogue file: the people
// rebuild with its summaries, names that survive it, bad stored embeddings, and the job's
// events and rows on the real detector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <fstream>
#include <functional>

#include "common/errors.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "face_engine/face_job.h"
#include "face_engine/people.h"
#include "imaging/decode_budget.h"
#include "shared_models.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Keeps every event as JSON text, so tests compare whole strings, key order and number format
// included. Because on_event runs inside emit, a test can change the catalogue at a known point
// while the job is held up.
class RecordingSink : public EventSink {
 public:
  Task<> emit(const Json& event) override {
    // Recorded before the callback runs, so the event is kept whatever the callback does.
    events.push_back(json_dumps(event));
    if (on_event) on_event(event);
    co_return;
  }
  std::vector<std::string> events;
  // Runs while the job waits for its client, between two of its steps.
  std::function<void(const Json&)> on_event;
};

// A unit vector in the plane of the first two axes at `degrees`, padded to 512 values:
// cosine distance between two of them is 1 - cos(difference).
std::string at_angle(double degrees, std::size_t dim = 512) {
  // at_angle(0) is [1, 0, 0, ...] and at_angle(53.13) is [0.6, 0.8, 0, ...]: their dot product is
  // 0.6 and their distance 0.4. The padding zeros leave the length at one, so another `dim`
  // changes only the number of values.
  Json v = Json::array();
  const double r = degrees * M_PI / 180.0;
  v.push_back(std::cos(r));
  v.push_back(std::sin(r));
  for (std::size_t i = 2; i < dim; ++i) v.push_back(0.0);
  return json_dumps(v);
}

// Gives each test a new catalogue file in its own folder, helpers that insert rows directly, and
// ways to run the clustering or the whole job to its end on the calling thread. The helpers go
// through run_blocking, so set-up and checks use the same catalogue object as the code under test.
class FacesCatalogue : public ::testing::Test {
 protected:
  FacesCatalogue() {
    // The counter separates tests within one process and the process id separates test programs
    // running at the same time.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("nimbrel_faces_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
    catalogue_ = std::make_unique<Catalogue>(dir_ / "nimbrel.db", sqlite_pool_);
    catalogue_->init_db();
  }
  ~FacesCatalogue() override {
    // Both pools are joined before the folder is removed, so no queued work is still using the
    // database file.
    sqlite_pool_.join();
    workers_.join();
    fs::remove_all(dir_);
  }

  Rows query(const std::string& sql, const Params& params = {}) {
    return catalogue_->run_blocking([&](Connection& c) { return c.query(sql, params); });
  }
  // With `analysed` false the CASE has no matching branch and no ELSE, so processed_at is NULL,
  // which is how the job tells that a photo is not ready.
  std::int64_t add_photo(const std::string& path, bool analysed = true) {
    return catalogue_->run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, processed_at) VALUES (?, ?, CASE WHEN ? THEN "
          "datetime('now') END)",
          {path, fs::path(path).filename().string(), analysed});
      // Read inside the same run_blocking call as the insert, so it is the id of this row.
      return c.last_insert_rowid();
    });
  }
  std::int64_t add_face(std::int64_t photo, const std::string& embedding, Json person = nullptr) {
    return catalogue_->run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence, person_id) "
          "VALUES (?, 1, 2, 30, 40, 0.9, ?)",
          {photo, person});
      // The id has to be taken before the next insert, which would change what last_insert_rowid()
      // returns.
      const auto face = c.last_insert_rowid();
      // "[]" stands for the placeholder of a photo searched without faces.
      if (embedding != "[]")
        c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
                  {face, embedding});
      return face;
    });
  }
  std::int64_t add_person(const std::string& name) {
    return catalogue_->run_blocking([&](Connection& c) {
      c.execute("INSERT INTO people (name, face_count) VALUES (?, 0)", {name});
      return c.last_insert_rowid();
    });
  }
  // One JSON line per person in id order. The ids themselves are left out, so a rebuild that
  // renumbers people but keeps names, counts and thumbnails reads the same.
  std::string people() {
    std::string out;
    for (const Row& r : query("SELECT name, face_count, thumbnail_path FROM people ORDER BY id"))
      out += json_dumps(r) + "\n";
    return out;
  }

  template <class T>
  T run(Task<T> task) {
    // Drives one coroutine to its end. run() returns when the task has finished; its exception is
    // stored by the handler and thrown again here, so tests can use plain try and catch. `result`
    // is set only on success, and the rethrow comes before it is read.
    asio::io_context loop;
    std::exception_ptr failure;
    std::optional<T> result;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result = std::move(value);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  std::string cluster() {
    Json summary = Json::object();
    // The summary is appended to an empty object, so the text holds the clustering keys alone,
    // without the job's own counters.
    append_summary(summary, run(cluster_faces(*catalogue_, workers_)));
    return json_dumps(summary);
  }
  // Runs the full job and returns its events. An exception that ends the job becomes a last entry
  // starting with "error: ", so it counts in the size the tests check.
  std::vector<std::string> detect(const fs::path& models, int batch = 16,
                                  std::function<void(const Json&)> on_event = {}) {
    // The coroutine holds a reference to the sink, which therefore has to outlive loop.run().
    RecordingSink sink;
    sink.on_event = std::move(on_event);
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, run_face_detection(sink, *catalogue_, workers_, models, batch),
                   [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        sink.events.push_back(std::string("error: ") + e.what());
      }
    }
    return sink.events;
  }

  fs::path dir_;
  asio::thread_pool sqlite_pool_{1};
  asio::thread_pool workers_{2};
  // Declared after the pools so that it is destroyed before them; it was built on a reference to
  // sqlite_pool_.
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(FacesCatalogue, ClusterExamples) {
  struct Case {
    std::vector<double> angles;  // one face per photo
    std::string summary;
    std::string people;
  };
  // cos 53.13 degrees = 0.6 (distance 0.4); cos 66.42 = 0.4 (distance 0.6).
  const double d04 = std::acos(0.6) * 180 / M_PI, d06 = std::acos(0.4) * 180 / M_PI;
  // At distance 0.4 two faces join, at 0.6 both are outliers. In the third case the outer faces
  // are 106.26 degrees apart, a distance of 1.28, and are joined only through the middle one.
  const std::vector<Case> cases = {
      {{0, d04},
       R"({"people_found": 1, "faces_clustered": 2, "faces_total": 2, "outliers": 0})",
       R"({"name": "Person 1", "face_count": 2, "thumbnail_path": "/p/0.jpg"})"
       "\n"},
      {{0, d06},
       R"({"people_found": 0, "faces_clustered": 0, "faces_total": 2, "outliers": 2})",
       ""},
      {{0, d04, 2 * d04},
       R"({"people_found": 1, "faces_clustered": 3, "faces_total": 3, "outliers": 0})",
       R"({"name": "Person 1", "face_count": 3, "thumbnail_path": "/p/0.jpg"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // Faces refer to photos and go first. People are not cleared here: the clustering has to
    // replace those left from the case before, along with "Person 9".
    query("DELETE FROM faces");
    query("DELETE FROM photos");
    // What an earlier run left: a person every face belongs to.
    const auto old = add_person("Person 9");
    for (std::size_t i = 0; i < c.angles.size(); ++i)
      add_face(add_photo("/p/" + std::to_string(i) + ".jpg"), at_angle(c.angles[i]), old);
    EXPECT_EQ(cluster(), c.summary);
    EXPECT_EQ(people(), c.people);
    // Every face started out belonging to "Person 9", so this shows that outliers lose their old
    // person and do not point at a removed row.
    if (c.people.empty()) {
      EXPECT_EQ(query("SELECT id FROM faces WHERE person_id IS NOT NULL").size(), 0u);
    }
  }
  // A chain A-B 0.4, B-C 0.4, A-C 0.8 is one person too.
  query("DELETE FROM faces");
  // All three have length one: for c, 0.04 + 0.36 + 0.6 = 1. The products are a·b = 0.6, b·c =
  // 0.12 + 0.48 = 0.6 and a·c = 0.2. Three values suffice, since embeddings need only agree in
  // length with each other.
  const std::vector<double> a = {1, 0, 0}, b = {0.6, 0.8, 0}, c = {0.2, 0.6, std::sqrt(0.6)};
  const auto photo = add_photo("/p/chain.jpg");
  // All on one photo: faces that share a picture may still become one person.
  for (const auto& v : {a, b, c}) add_face(photo, json_dumps(Json(v)));
  EXPECT_EQ(cluster(),
            R"({"people_found": 1, "faces_clustered": 3, "faces_total": 3, "outliers": 0})");
}

TEST_F(FacesCatalogue, FewerThanTwoFacesChangeNothing) {
  const auto photo = add_photo("/p/a.jpg");
  const auto person = add_person("Ana");
  add_face(photo, at_angle(0), person);
  // The two placeholders have a faces row but no embedding, so only Ana's face can be clustered,
  // which is one too few.
  add_face(add_photo("/p/b.jpg"), "[]");
  add_face(add_photo("/p/c.jpg"), "[]");
  const std::string before = people();
  // This early answer has no faces_total or outliers keys, unlike the summary of a full run.
  EXPECT_EQ(cluster(), R"({"people_found": 0, "faces_clustered": 0})");
  EXPECT_EQ(people(), before);
  EXPECT_EQ(query("SELECT person_id FROM faces WHERE person_id IS NOT NULL").size(), 1u);
}

TEST_F(FacesCatalogue, BadEmbeddingsFailBeforeAnythingChanges) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first two are not JSON, the next two are JSON of the wrong shape, and the last is a good
  // vector of 128 values beside others of 512.
  const std::vector<Case> cases = {
      {"[0.1, 0.2", "embedding is not valid JSON"},
      {"nonsense", "embedding is not valid JSON"},
      {R"([0.1, "x"])", "embedding is not a list of numbers"},
      {R"({"a": 1})", "embedding is not a list of numbers"},
      {at_angle(3, 128), "differ in length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    query("DELETE FROM faces");
    query("DELETE FROM people");
    query("DELETE FROM photos");
    const auto person = add_person("Ana");
    add_face(add_photo("/p/a.jpg"), at_angle(0), person);
    add_face(add_photo("/p/b.jpg"), at_angle(1), person);
    // The bad face is added after two good ones, so a run that wrote people as it read would
    // already have changed something.
    add_face(add_photo("/p/c.jpg"), c.text);
    const std::string before = people();
    try {
      cluster();
      ADD_FAILURE() << "clustering succeeded";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(people(), before);
    // The two good faces must still point at Ana: all embeddings have to be checked before the old
    // people are removed.
    EXPECT_EQ(query("SELECT id FROM faces WHERE person_id = ?", {person}).size(), 2u);
  }
}

TEST(ParseEmbedding, ReadsFlatNumberArraysOnly) {
  struct Case {
    std::string text;
    std::vector<double> values;
    bool ok;
  };
  // The rejected numbers follow the JSON grammar: no leading zero, no bare point, no plus sign, no
  // NaN. Spaces around the brackets are fine, but text after the closing one is not.
  const std::vector<Case> cases = {
      {"[]", {}, true},
      {" [ ] ", {}, true},
      {"[1, -2.5e-3, 0]", {1, -2.5e-3, 0}, true},
      {"[0.1,0.2]", {0.1, 0.2}, true},
      {"[01]", {}, false},
      {"[1.]", {}, false},
      {"[+1]", {}, false},
      {"[NaN]", {}, false},
      {"[1,]", {}, false},
      {"[1] x", {}, false},
      {"[[1]]", {}, false},
      {"[true]", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7 is there beforehand to show that values are appended and the earlier content is kept.
    std::vector<double> out = {7};
    if (c.ok) {
      // The return value counts only the new numbers: "[0.1,0.2]" gives 2 while `out` then holds
      // 3.
      EXPECT_EQ(parse_embedding(c.text, out), c.values.size());
      std::vector<double> want = {7};
      want.insert(want.end(), c.values.begin(), c.values.end());
      EXPECT_EQ(out, want);
    } else {
      EXPECT_THROW(parse_embedding(c.text, out), std::invalid_argument);
      // A failure must leave the vector as it was, even for "[1,]", where a number comes before
      // the fault.
      EXPECT_EQ(out, std::vector<double>{7});
    }
  }
}

TEST(NamePeople, NamesFollowTheMajorityOfTheirFaces) {
  // Earlier people: Ana (1, 2, 3), Bob (4, 5), Cleo (6, 7), Person 4 (8, 9), unnamed (10, 11).
  std::vector<FacePerson> before;
  // Adds one row per face, giving the person and name it had before the rebuild. Faces 12 and 13
  // are never listed, so they are the new ones.
  const auto had = [&before](std::int64_t person, std::optional<std::string> name,
                             std::vector<std::int64_t> faces) {
    for (auto f : faces) before.push_back({f, person, name});
  };
  had(1, "Ana", {1, 2, 3});
  had(2, "Bob", {4, 5});
  had(3, "Cleo", {6, 7});
  had(4, "Person 4", {8, 9});
  had(5, std::nullopt, {10, 11});
  const std::vector<std::int64_t> faces = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  struct Case {
    std::string what;
    // labels[i] is the new cluster of faces[i], and -1 marks an outlier. The expected names are in
    // label order.
    std::vector<int> labels;
    std::vector<std::string> names;
  };
  // In these cases a name carries over when the cluster holds more than half of that person's
  // earlier faces and no other person has as many in it. Split in two, Ana has 1 of 3 faces on
  // each side and is lost; with 2 of 3 she stays. Bob and Cleo bring 2 faces each, so neither
  // wins. A cluster without a name gets "Person" and its label plus one.
  const std::vector<Case> cases = {
      {"same people plus new faces",
       {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 0, 1},
       {"Ana", "Bob", "Cleo", "Person 4", "Person 5"}},
      {"renumbered", {1, 1, 1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1}, {"Bob", "Ana"}},
      {"Ana and Bob merged: Ana holds the larger share",
       {0, 0, 0, 0, 0, 1, 1, -1, -1, -1, -1, -1, -1},
       {"Ana", "Cleo"}},
      {"Bob and Cleo merged: a tie",
       {0, 0, 0, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1},
       {"Ana", "Person 2"}},
      {"Ana split in two, no half holds most of her",
       {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1},
       {"Person 1", "Person 2"}},
      {"Ana split, the larger part keeps her",
       {0, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 1},
       {"Ana", "Person 2"}},
      {"Cleo's faces mostly among Ana's",
       {0, 0, 0, -1, -1, 0, 1, -1, -1, -1, -1, 1, -1},
       {"Ana", "Person 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto people = name_people(faces, c.labels, before);
    std::vector<std::string> names;
    for (const auto& p : people) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(FacesCatalogue, ARenamedPersonKeepsTheNameAcrossAReclustering) {
  // Two groups: angles 0, 1 and 2, then 93 and 94. The groups are over 90 degrees apart, so their
  // distance is above 1 and they cannot join.
  std::vector<std::int64_t> faces;
  for (int i = 0; i < 3; ++i)
    faces.push_back(add_face(add_photo("/p/" + std::to_string(i)), at_angle(i)));
  for (int i = 3; i < 5; ++i)
    faces.push_back(add_face(add_photo("/p/" + std::to_string(i)), at_angle(90 + i)));
  cluster();
  // The person is looked up through one of its faces, so the test does not depend on which id the
  // clustering gave.
  const auto ana = query("SELECT person_id FROM faces WHERE id = ?", {faces[0]})[0]["person_id"];
  query("UPDATE people SET name = 'Ana' WHERE id = ?", {ana});
  add_face(add_photo("/p/new"), at_angle(1.5));  // a new photo of Ana
  add_face(add_photo("/p/far"), at_angle(200));
  // The face at 1.5 degrees joins Ana. The one at 200 is 106 degrees from its nearest neighbour at
  // 94, a distance of about 1.28, so it is the single outlier.
  EXPECT_EQ(cluster(),
            R"({"people_found": 2, "faces_clustered": 6, "faces_total": 7, "outliers": 1})");
  EXPECT_EQ(people(),
            "{\"name\": \"Ana\", \"face_count\": 4, \"thumbnail_path\": \"/p/0\"}\n"
            "{\"name\": \"Person 2\", \"face_count\": 2, \"thumbnail_path\": \"/p/3\"}\n");
}

// --- The job, on the real detector ---

class FaceJob : public FacesCatalogue {
 protected:
  void SetUp() override {
    shared_ = test::shared_dir();
    if (shared_.empty()) GTEST_SKIP() << test::NO_SHARED_MODELS;
    models_ = std::make_unique<test::TestModelsDir>(shared_);
    // The engine outlives a single job, so it is dropped before and after each test. Otherwise a
    // test could run on models loaded by the one before, and the failed-load test would have
    // nothing to load.
    release_engine();
  }
  // Runs before models_ is destroyed, so the engine is gone before its models folder is.
  void TearDown() override { release_engine(); }
  // n photos alternating the astronaut (one face) and the cat (none), analysed.
  std::vector<std::int64_t> add_images(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      const fs::path file = dir_ / ("img" + std::to_string(i) + ".png");
      // Even numbers are astronauts and odd ones cats, so three images give two faces and one
      // placeholder.
      fs::copy_file(shared_ / "test-models/images" / (i % 2 ? "chelsea.png" : "astronaut.png"),
                    file);
      ids.push_back(add_photo(file.string()));
    }
    return ids;
  }
  fs::path shared_;
  std::unique_ptr<test::TestModelsDir> models_;
};

TEST_F(FaceJob, FortyPhotosInBatchesOfSixteen) {
  add_images(40);
  EXPECT_EQ(
      detect(models_->path()),
      (std::vector<std::string>{
          R"({"status": "detecting", "total": 40, "processed": 0, "percent": 0})",
          R"({"status": "detecting", "total": 40, "processed": 16, "percent": 40.0})",
          R"({"status": "detecting", "total": 40, "processed": 32, "percent": 80.0})",
          R"({"status": "detecting", "total": 40, "processed": 40, "percent": 100.0})",
          R"({"status": "clustering", "message": "Grupi\u0161em lica po osobama..."})",
          R"({"status": "done", "total": 40, "processed": 40, "percent": 100.0, "people_found": 1, "faces_clustered": 20, "faces_total": 20, "outliers": 0})"}));
  // Astronauts have their face, cats a placeholder; every photo is searched once.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM faces f WHERE confidence = 0.0 AND bbox_x IS NULL "
                  "AND bbox_w IS NULL AND person_id IS NULL AND NOT EXISTS (SELECT 1 FROM "
                  "face_embeddings e WHERE e.face_id = f.id)")[0]["n"],
            20);
  // The join leaves out the placeholders, which have no embedding row, so only the twenty
  // astronauts remain.
  const Rows faces = query(
      "SELECT bbox_x, bbox_y, bbox_w, bbox_h, embedding FROM faces f JOIN face_embeddings e ON "
      "e.face_id = f.id ORDER BY f.id");
  ASSERT_EQ(faces.size(), 20u);
  EXPECT_EQ(faces[0]["bbox_x"], 180);
  EXPECT_EQ(faces[0]["bbox_w"], 91);
  EXPECT_EQ(json_parse(faces[0]["embedding"].get<std::string>()).size(), 512u);
  EXPECT_EQ(people(), "{\"name\": \"Person 1\", \"face_count\": 20, \"thumbnail_path\": \"" +
                          (dir_ / "img0.png").string() + "\"}\n");

  // Nothing new: one event, and a name the user gave stays.
  query("UPDATE people SET name = 'Astronaut'");
  // Each photo now has a faces row, a placeholder at least, so none is left to search. The job
  // stops before the clustering and the people table is not rebuilt.
  EXPECT_EQ(detect(models_->path()),
            (std::vector<std::string>{
                R"({"status": "done", "message": "Nema novih slika za face detection."})"}));
  EXPECT_EQ(query("SELECT name FROM people")[0]["name"], "Astronaut");
}

TEST_F(FaceJob, OnlyAnalysedPhotosAreSearched) {
  add_images(3);
  // This file is never created on disk. Left out by its empty processed_at, it does not count in
  // the total of 4 either.
  const auto unanalysed = add_photo((dir_ / "later.png").string(), false);
  // A photo whose analysis failed still has processed_at and is searched; a file that
  // cannot be decoded gets the detector's line and a placeholder.
  fs::copy_file(shared_ / "test-models/images/astronaut.png", dir_ / "cut.png");
  // Keeps the first 2000 bytes, so the file still begins as a PNG but cannot be decoded in full.
  fs::resize_file(dir_ / "cut.png", 2000);
  add_photo((dir_ / "cut.png").string());
  const auto events = detect(models_->path());
  // Four photos fit into one batch, so the events are the start, that batch, the clustering and
  // the end.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"status": "detecting", "total": 4, "processed": 0, "percent": 0})");
  EXPECT_EQ(events[1], R"({"status": "detecting", "total": 4, "processed": 4, "percent": 100.0})");
  EXPECT_EQ(query("SELECT id FROM faces WHERE photo_id = ?", {unanalysed}).size(), 0u);
  // Two astronauts, one cat and the cut file: each has at least one row, so none of them will be
  // searched again.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT photo_id) AS n FROM faces")[0]["n"], 4);
}

TEST_F(FaceJob, VideosAndRawFilesArePassedOverAndCounted) {
  add_images(2);
  // Neither file exists on disk; media_kind alone must keep the job from opening them.
  const auto video = add_photo((dir_ / "clip.mp4").string());
  query("UPDATE photos SET media_kind = 'video' WHERE id = ?", {video});
  const auto raw = add_photo((dir_ / "DSC_0001.NEF").string());
  query("UPDATE photos SET media_kind = 'raw' WHERE id = ?", {raw});
  const auto events = detect(models_->path());
  ASSERT_EQ(events.size(), 4u);
  // Skipped files are counted apart from the total, so the percentage covers only pictures that
  // are searched.
  EXPECT_EQ(events[0],
            R"({"status": "detecting", "total": 2, "processed": 0, "percent": 0, "skipped": 2})");
  EXPECT_NE(events[3].find(R"("skipped": 2)"), std::string::npos) << events[3];
  // Not even a placeholder is written for them.
  for (const auto id : {video, raw})
    EXPECT_EQ(query("SELECT id FROM faces WHERE photo_id = ?", {id}).size(), 0u);
}

// Restores the process's decode budget when a test that shrank it ends.
struct BudgetRestore {
  // Done in a destructor so that the process-wide budget comes back even if the job throws; a
  // capacity of 1 would refuse the decodes of later tests.
  ~BudgetRestore() { DecodeBudget::process().set_capacity(DEFAULT_DECODE_BUDGET); }
};

TEST_F(FaceJob, FailuresThatCanPassLeaveThePhotoForTheNextRun) {
  const auto ids = add_images(2);
  const fs::path missing = dir_ / "on-a-disk-not-mounted.png";
  // The row is added without a file, as for a photo whose disk is not mounted.
  const auto absent = add_photo(missing.string());
  std::ofstream(dir_ / "text.png") << "not a picture";
  const auto text = add_photo((dir_ / "text.png").string());
  std::vector<std::string> events;
  {
    // A budget too small for any picture: the decodes are refused, not the files.
    const BudgetRestore restore;
    DecodeBudget::process().set_capacity(1);
    events = detect(models_->path());
  }
  ASSERT_EQ(events.size(), 4u);
  // Three are to be retried: two pictures refused by the budget and the absent file. The text file
  // fails for good. All four still count as processed, so the run reaches 100 percent.
  EXPECT_EQ(
      events[1],
      R"({"status": "detecting", "total": 4, "processed": 4, "percent": 100.0, "retry_later": 3})");
  const Json done = json_parse(events[3]);
  EXPECT_EQ(done["retry_later"], 3);
  std::vector<std::int64_t> named;
  for (const auto& photo : done["retry_later_photos"]) {
    named.push_back(photo["id"].get<std::int64_t>());
    EXPECT_FALSE(photo["error"].get<std::string>().empty());
  }
  // Sorted because the order of the list is not part of the check; the expected ids rise in the
  // order the photos were added.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::int64_t>{ids[0], ids[1], absent}));
  // Only the file that cannot be decoded counts as searched.
  EXPECT_EQ(query("SELECT photo_id, confidence FROM faces"),
            (Rows{Json{{"photo_id", text}, {"confidence", 0.0}}}));
  // No picture was decoded, so no embedding may exist.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM face_embeddings")[0]["n"], 0);

  // The next run takes the others again; the file still absent is left once more.
  events = detect(models_->path());
  ASSERT_EQ(events.size(), 4u);
  // The total falls from 4 to 3, since the text file has its placeholder. With the budget restored
  // both pictures are searched and only the absent file waits.
  EXPECT_EQ(
      events[1],
      R"({"status": "detecting", "total": 3, "processed": 3, "percent": 100.0, "retry_later": 1})");
  // The text file from the first run and the two pictures from this one.
  EXPECT_EQ(query("SELECT DISTINCT photo_id FROM faces ORDER BY photo_id").size(), 3u);
  EXPECT_EQ(query("SELECT id FROM faces WHERE photo_id = ?", {absent}).size(), 0u);
}

TEST_F(FaceJob, AFailedLoadSearchesNothingAndIsRetried) {
  add_images(3);
  const fs::path empty = dir_ / "no-models";
  fs::create_directories(empty);
  const auto failed = detect(empty);
  // The start event goes out before the models are loaded; the second entry is the error that
  // ended the job.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], R"({"status": "detecting", "total": 3, "processed": 0, "percent": 0})");
  EXPECT_NE(failed[1].find("det_500m.onnx"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("make models"), std::string::npos) << failed[1];
  // No placeholders may be written here, or these photos would count as searched without a
  // detector having seen them.
  EXPECT_EQ(query("SELECT id FROM faces").size(), 0u);
  // Running again with a good folder shows that the failed load is not remembered.
  const auto events = detect(models_->path());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], R"({"status": "detecting", "total": 3, "processed": 3, "percent": 100.0})");
  EXPECT_EQ(
      events[3],
      R"({"status": "done", "total": 3, "processed": 3, "percent": 100.0, "people_found": 1, "faces_clustered": 2, "faces_total": 2, "outliers": 0})");
}

TEST_F(FaceJob, ASecondJobWhileOneRunsIsRefused) {
  add_images(2);
  RecordingSink first, second;
  std::string refused;
  asio::io_context loop;
  // Both jobs share one loop and the first is spawned first, so it is under way when the second
  // starts. Its handler ignores the exception because its events are checked below.
  asio::co_spawn(loop, run_face_detection(first, *catalogue_, workers_, models_->path()),
                 [](std::exception_ptr) {});
  asio::co_spawn(loop, run_face_detection(second, *catalogue_, workers_, models_->path()),
                 [&](std::exception_ptr e) {
                   // Only an Error of kind conflict fills `refused`. Another kind leaves it empty
                   // and fails the comparison, and another exception type escapes from loop.run().
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const Error& u) {
                     if (u.kind() == ErrorKind::conflict) refused = u.what();
                   }
                 });
  loop.run();
  EXPECT_EQ(refused, "Face detection is already running.");
  // The refusal has to come before the first event, so the second client never sees a run begin.
  EXPECT_TRUE(second.events.empty());
  ASSERT_EQ(first.events.size(), 4u);
  // One face for the astronaut and one placeholder for the cat; two jobs working side by side
  // would have left more.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM faces")[0]["n"], 2);  // each photo once
}

TEST_F(FaceJob, ALockedCatalogueEndsTheRunAndKeepsWhatWasCommitted) {
  const auto ids = add_images(3);
  // After the first photo another writer holds the catalogue past the 5-second wait.
  std::unique_ptr<Connection> writer;
  // A batch size of 1 gives an event after each photo, so the lock can be taken exactly between
  // the first and the second.
  const auto events = detect(models_->path(), 1, [&](const Json& e) {
    // The default of 0 covers events without a "processed" key, and `!writer` keeps the lock from
    // being taken twice.
    if (e.value("processed", 0) == 1 && !writer) {
      writer = std::make_unique<Connection>(dir_ / "nimbrel.db");
      writer->begin_write();
      writer->execute("INSERT INTO people (name) VALUES ('holding the lock')");
    }
  });
  // Ends the other connection and its uncommitted insert; until then the run further down could
  // not write.
  writer.reset();
  ASSERT_EQ(events.size(), 3u);
  // One of three is 33.3 percent, rounded to one decimal. This event was sent after the first
  // photo had been committed.
  EXPECT_EQ(events[1], R"({"status": "detecting", "total": 3, "processed": 1, "percent": 33.3})");
  EXPECT_NE(events[2].find("locked"), std::string::npos) << events[2];
  EXPECT_EQ(query("SELECT DISTINCT photo_id FROM faces").size(), 1u);
  // Photos are taken in the order they were added, so the one that was kept is the first.
  EXPECT_EQ(query("SELECT photo_id FROM faces")[0]["photo_id"], ids[0]);
  // The next run takes up the other two.
  const auto again = detect(models_->path());
  ASSERT_EQ(again.size(), 4u);
  // Only the two photos without rows are counted, so the committed one is not searched again.
  EXPECT_EQ(again[0], R"({"status": "detecting", "total": 2, "processed": 0, "percent": 0})");
}

}  // namespace
}  // namespace nimbrel
