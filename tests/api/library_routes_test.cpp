// The routes behind the page's library views over HTTP: the status after a reload,
// the photo listing with its pages and filters, one photo's facts, the duplicates laid
// out for comparison, and which jobs run now.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vips/vips8>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "database/library_store.h"
#include "event_engine/grouping_job.h"
#include "imaging/image_io.h"
#include "places/geocoder.h"
#include "recording_sink.h"

namespace nimbrel::testing {
namespace {

// Writes a flat grey JPEG, with all three bands at `shade`. The parent folder is made first, so a
// path such as sub/b.jpg can be written without preparing anything.
void write_jpeg(const std::filesystem::path& p, int w, int h, int shade) {
  init_vips();
  std::filesystem::create_directories(p.parent_path());
  // Adding a number to a vips image gives floating-point pixels, so the next line casts them back
  // to 8 bits before they are encoded.
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + shade;
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

// Fetches `target` and returns its body as JSON. The status check is an EXPECT, so a mismatch is
// recorded and parsing goes on; error replies such as 404 and 422 therefore have to carry JSON
// too. Some tests drop the result and call this for the status check alone.
Json get(unsigned short port, const std::string& target, int expected_status = 200) {
  const auto r = request(port, "GET", target);
  EXPECT_EQ(r.status, expected_status) << target << ": " << r.body;
  return json_parse(r.body);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server and an
// empty catalogue. Several tests count on that: they write ids such as event 1 or 2 by hand,
// expecting the first inserted rows to get them.
class LibraryRoutes : public ::testing::Test {
 protected:
  void exec(const std::string& sql, const Params& params = {}) {
    server_.catalogue().run_blocking([&](Connection& c) { c.execute(sql, params); });
  }
  // Adds a catalogue row only; no file is created at `path`. A null `taken_at` makes the photo
  // undated and a null `event_id` leaves it outside any event. The fixed width, height and size
  // are values that later tests check for.
  std::int64_t add_photo(const std::string& path, Json taken_at, Json event_id = nullptr) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, event_id, width, height, file_size) "
          "VALUES (?, ?, ?, ?, 4000, 3000, 123456)",
          {path, std::filesystem::path(path).filename().string(), taken_at, event_id});
      // The row id belongs to the connection's latest insert, so it is read in the same callback
      // as the INSERT, before another statement can change it.
      return c.last_insert_rowid();
    });
  }
  // Keeps the order of the list, so comparing the result with expected ids checks the sorting as
  // well as the contents.
  std::vector<std::int64_t> ids(const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& p : list) out.push_back(p["id"].get<std::int64_t>());
    return out;
  }
  unsigned short port() { return server_.port(); }

  TestServer server_;
};

TEST_F(LibraryRoutes, StatusOfAnEmptyCatalogue) {
  const Json s = get(port(), "/api/status");
  for (const char* key : {"photos", "analysed", "searched_for_faces", "faces", "people", "events",
                          "duplicate_groups"})
    EXPECT_EQ(s[key], 0) << key;
  EXPECT_TRUE(s["last_session"].is_null());
  for (const char* kind : {"scan", "analysis", "faces", "events", "plan", "execute"})
    EXPECT_EQ(s["running"][kind], false) << kind;
  EXPECT_TRUE(s["now"].is_string());
}

// Four photos, of which three have `processed_at` set, hence 3 analysed. Photo a has two faces
// with embeddings; b has one face row without an embedding. Both count as searched, giving 2, but
// b's row is not counted as a face, so faces is also 2.
TEST_F(LibraryRoutes, StatusCountsWhatTheCatalogueHolds) {
  const auto a = add_photo("/l/a.jpg", "2023-01-01T00:00:00");
  const auto b = add_photo("/l/b.jpg", "2023-01-02T00:00:00");
  const auto c = add_photo("/l/c.jpg", nullptr);
  add_photo("/l/d.jpg", nullptr);
  exec("UPDATE photos SET processed_at = '2024-01-01 00:00:00' WHERE id IN (?, ?, ?)", {a, b, c});
  // Two real faces on a, a placeholder on b: three photos... two searched, two faces.
  exec("INSERT INTO faces (photo_id, person_id, bbox_w) VALUES (?, 1, 5), (?, 1, 5)", {a, a});
  // This selects every face present at this moment, so it has to run before the placeholder for b
  // is inserted. Otherwise the placeholder would get an embedding too and no longer differ from a
  // real face.
  exec("INSERT INTO face_embeddings (face_id, embedding) SELECT id, '[0.1]' FROM faces");
  exec("INSERT INTO faces (photo_id, confidence) VALUES (?, 0.0)", {b});
  exec("INSERT INTO people (name, face_count) VALUES ('P', 2)");
  exec("INSERT INTO events (name) VALUES ('E1'), ('E2')");
  exec("UPDATE photos SET duplicate_group = 1 WHERE id IN (?, ?)", {a, b});
  // Photo d was inserted straight after c, so its id is c + 1.
  exec("UPDATE photos SET duplicate_group = 2 WHERE id IN (?, ?)", {c, c + 1});

  const Json s = get(port(), "/api/status");
  EXPECT_EQ(s["photos"], 4);
  EXPECT_EQ(s["analysed"], 3);
  EXPECT_EQ(s["searched_for_faces"], 2);
  EXPECT_EQ(s["faces"], 2);
  EXPECT_EQ(s["people"], 1);
  EXPECT_EQ(s["events"], 2);
  EXPECT_EQ(s["duplicate_groups"], 2);
}

TEST_F(LibraryRoutes, LastScanWithItsUnreadableFilesByName) {
  TempDir photos;
  write_jpeg(photos.path() / "a.jpg", 64, 48, 10);
  write_jpeg(photos.path() / "sub" / "b.jpg", 64, 48, 90);
  write_file(photos.path() / "sub" / "broken.jpg", "not a jpeg");
  auto r = request(port(), "POST", "/api/scan/start",
                   json_dumps(Json{{"folder_path", photos.path().string()}}));
  const auto id = json_parse(r.body)["session_id"].get<std::int64_t>();

  // Started but not yet read: the status says so, and nothing about unreadable files.
  Json s = get(port(), "/api/status");
  EXPECT_EQ(s["last_session"]["id"], id);
  EXPECT_EQ(s["last_session"]["status"], "pending");
  EXPECT_TRUE(s["last_session"]["unreadable"].is_null());

  // Requesting the progress stream is what carries the scan out: the session was still pending
  // before it. `request` reads until the connection closes, so the status fetched next shows the
  // finished scan.
  request(port(), "GET", "/api/scan/progress/" + std::to_string(id));
  s = get(port(), "/api/status");
  // A reference into `s`, usable only until `s` is assigned again after the rescan below.
  const Json& last = s["last_session"];
  EXPECT_EQ(last["folder_path"], photos.path().string());
  EXPECT_EQ(last["status"], "done");
  // Two good images and one broken file. The broken one counts in both the total and the scanned
  // number, while the catalogue gains just two photos.
  EXPECT_EQ(last["total_files"], 3);
  EXPECT_EQ(last["scanned"], 3);
  EXPECT_TRUE(last["finished_at"].is_string());
  EXPECT_EQ(last["unreadable"], 1);
  // Each file with the reader's reason, kept in the catalogue with its session.
  ASSERT_EQ(last["unreadable_files"].size(), 1u);
  EXPECT_EQ(last["unreadable_files"][0]["path"], (photos.path() / "sub" / "broken.jpg").string());
  EXPECT_FALSE(last["unreadable_files"][0]["reason"].get<std::string>().empty());
  EXPECT_EQ(s["photos"], 2);

  const Json u = get(port(), "/api/scan/unreadable/" + std::to_string(id));
  EXPECT_EQ(u["known"], true);
  EXPECT_EQ(u["count"], 1);
  EXPECT_EQ(u["files"], last["unreadable_files"]);
  // A session the catalogue does not hold: nothing is claimed about it.
  const Json other = get(port(), "/api/scan/unreadable/999");
  EXPECT_EQ(other["known"], false);
  EXPECT_TRUE(other["count"].is_null());

  // A rescan finds nothing new and so nothing unreadable either (the broken file is
  // read again and fails again, and is listed again).
  r = request(port(), "POST", "/api/scan/start",
              json_dumps(Json{{"folder_path", photos.path().string()}}));
  // Each start makes a new session, so the status should now report this id rather than the first
  // one.
  const auto again = json_parse(r.body)["session_id"].get<std::int64_t>();
  request(port(), "GET", "/api/scan/progress/" + std::to_string(again));
  s = get(port(), "/api/status");
  EXPECT_EQ(s["last_session"]["id"], again);
  EXPECT_EQ(s["last_session"]["unreadable"], 1);
  // Scanning the first session again starts its list afresh rather than adding to it.
  request(port(), "GET", "/api/scan/progress/" + std::to_string(id));
  EXPECT_EQ(get(port(), "/api/scan/unreadable/" + std::to_string(id))["count"], 1);
  // The scan's own outcome is kept beside it, with when it ended.
  EXPECT_EQ(s["last_runs"]["scan"]["event"]["status"], "done");
  EXPECT_TRUE(s["last_runs"]["scan"]["finished_at"].is_string());
  // A kind of job that has not run has null here, not an empty object.
  EXPECT_TRUE(s["last_runs"]["analysis"].is_null());
}

// A job under the scan route's name that holds until the test lets it go.
// After its final event it lingers until `linger` is set, as a job's frame may.
Task<> held_job(std::atomic<bool>* release, std::atomic<bool>* linger, EventSink& out) {
  const Json scanning = {{"status", "scanning"}};
  // A hundred string entries stand in for a map with one entry per file. `by_kind` below is an
  // object as well, but a small one of counts, and the test expects it to survive in the stored
  // summary while this map is dropped.
  Json sources = Json::object();
  for (int i = 0; i < 100; ++i) sources["key" + std::to_string(i)] = "/l/" + std::to_string(i);
  const Json done = {{"status", "done"},
                     {"total", 3},
                     {"by_kind", {{"photo", 2}, {"video", 1}}},
                     {"plan", {{"a", "b"}}},
                     {"sources", sources},
                     {"events", Json::array({Json{{"id", 1}}, Json{{"id", 2}}})}};
  // The first event puts the job in progress. The waits on either side of the final event use
  // co_await, so the thread running the job is free to answer status requests between checks.
  co_await out.emit(scanning);
  while (!*release) co_await sleep_for(std::chrono::milliseconds(5));
  co_await out.emit(done);
  while (!*linger) co_await sleep_for(std::chrono::milliseconds(5));
}

// The flags are passed as pointers and captured by value, so the job still reaches them after this
// coroutine's own frame is gone.
Task<Response> held_scan(std::atomic<bool>* release, std::atomic<bool>* linger) {
  co_return stream_reply(
      [release, linger](EventSink& out) { return held_job(release, linger, out); });
}

TEST_F(LibraryRoutes, RunningJobsAreShownUntilTheirFinalEvent) {
  std::atomic<bool> release{false};
  std::atomic<bool> linger{false};
  // A second server, separate from the fixture's, because the extra route has to be given at
  // construction; requests here use `server.port()`. The flags are declared before it and so are
  // destroyed after it, which matters because the job keeps pointers to them.
  TestServer server([&release, &linger](Router& r) {
    r.add(Route{"GET",
                "/test/held-scan",
                "scan_progress",
                {},
                Body::none,
                false,
                [&release, &linger](Services&, const RequestInfo&, const Args&) {
                  return held_scan(&release, &linger);
                }});
  });
  // The request returns only when the stream closes, which needs `linger`, so it runs on a thread
  // of its own while the test watches the status.
  std::thread client([&server] { request(server.port(), "GET", "/test/held-scan"); });
  Json s;
  // Polls up to 2000 times with 5 ms pauses, so at least 10 seconds pass before giving up. On a
  // timeout the loop simply ends and the expectation after it fails.
  for (int i = 0; i < 2000; ++i) {
    s = get(server.port(), "/api/status");
    if (s["running"]["scan"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // These are EXPECTs, not ASSERTs, for a reason: returning early would skip the join below, and
  // destroying a thread that is still joinable ends the whole process.
  EXPECT_EQ(s["running"]["scan"], true);
  EXPECT_EQ(s["running"]["events"], false);
  EXPECT_TRUE(s["last_runs"]["scan"].is_null());
  release = true;
  // Once the final event is sent the job no longer counts as running, though its
  // stream is still open: a page that asks right after reading it is told the truth.
  for (int i = 0; i < 2000; ++i) {
    s = get(server.port(), "/api/status");
    if (s["running"]["scan"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s["running"]["scan"], false);
  // The summary is kept; the plan, the lists and the maps of an entry per file stay with
  // the stream.
  EXPECT_EQ(s["last_runs"]["scan"]["event"],
            json_parse(R"({"status": "done", "total": 3, "by_kind": {"photo": 2, "video": 1}})"));
  // Has to come before the join: the client reads to the end of the stream, and the stream stays
  // open until the job returns.
  linger = true;
  client.join();
  EXPECT_EQ(get(server.port(), "/api/status")["running"]["scan"], false);
}

// The events card after a reload tells the grouping the catalogue holds, also when
// another process (`nimbrel index`) regrouped after this service did.
TEST_F(LibraryRoutes, TheGroupingShownIsTheOneTheCatalogueHolds) {
  add_photo("/lib/a.jpg", "2023-03-04T10:00:00");
  add_photo("/lib/b.jpg", "2023-03-05T10:00:00");
  const auto r = request(port(), "GET", "/api/events/group");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get(port(), "/api/status")["last_runs"]["events"]["event"]["events_created"], 2);

  // Another process adds a photo and regroups the same file with its own connections.
  add_photo("/lib/c.jpg", "2023-03-06T10:00:00");
  asio::thread_pool pool(1), sqlite_pool(1);
  Catalogue elsewhere(server_.catalogue().path(), sqlite_pool);
  test::RecordingSink sink;
  run_to_completion([&]() { return run_event_grouping(sink, elsewhere, pool); });
  pool.join();
  sqlite_pool.join();

  const Json s = get(port(), "/api/status");
  EXPECT_EQ(s["events"], 3);
  EXPECT_EQ(s["last_runs"]["events"]["event"],
            json_parse(R"({"status": "done", "events_created": 3, "total_photos": 3})"));
  EXPECT_TRUE(s["last_runs"]["events"]["finished_at"].is_string());

  // A run of this service afterwards is what the card shows again.
  request(port(), "GET", "/api/events/group");
  EXPECT_EQ(get(port(), "/api/status")["last_runs"]["events"]["event"]["total_photos"], 3);
}

// Dated and undated photos are inserted out of order, so insertion order cannot pass for the
// expected one. Dated photos come first, newest to oldest; undated ones follow with the higher id
// first, so undated2 precedes undated1.
TEST_F(LibraryRoutes, PhotosNewestFirstInPages) {
  const auto old = add_photo("/l/old.jpg", "2019-05-01T10:00:00");
  const auto undated1 = add_photo("/l/u1.jpg", nullptr);
  const auto mid = add_photo("/l/mid.jpg", "2021-05-01T10:00:00");
  const auto newest = add_photo("/l/new.jpg", "2024-05-01T10:00:00");
  const auto undated2 = add_photo("/l/u2.jpg", nullptr);

  Json page = get(port(), "/api/photos");
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(ids(page["photos"]), (std::vector<std::int64_t>{newest, mid, old, undated2, undated1}));
  const Json& first = page["photos"][0];
  EXPECT_EQ(first["folder"], "/l");
  EXPECT_EQ(first["width"], 4000);
  EXPECT_EQ(first["file_size"], 123456);

  // Pages follow on without gaps or repeats.
  std::vector<std::int64_t> paged;
  // Offsets 0, 2 and 4 give pages of two, two and one. The total stays 5 on each page because it
  // counts all matches, not the page's rows.
  for (int offset = 0; offset < 5; offset += 2) {
    page = get(port(), "/api/photos?limit=2&offset=" + std::to_string(offset));
    EXPECT_EQ(page["total"], 5);
    for (auto id : ids(page["photos"])) paged.push_back(id);
  }
  EXPECT_EQ(paged, (std::vector<std::int64_t>{newest, mid, old, undated2, undated1}));
  // An offset past the last photo yields an empty list with status 200, not an error.
  EXPECT_EQ(get(port(), "/api/photos?offset=50")["photos"], Json::array());
  // Out-of-range page sizes are brought into range rather than refused.
  EXPECT_EQ(get(port(), "/api/photos?limit=0")["limit"], 1);
  EXPECT_EQ(get(port(), "/api/photos?limit=100000")["limit"], MAX_PHOTO_PAGE);
  get(port(), "/api/photos?limit=ten", 422);
}

TEST_F(LibraryRoutes, PhotoFiltersAndFacets) {
  // In the empty catalogue these events get ids 1 and 2, which the photos below refer to.
  exec("INSERT INTO events (name, category) VALUES ('Beach', 'beach'), ('Xmas', 'christmas')");
  const auto a = add_photo("/l/a.jpg", "2023-07-15T10:00:00", 1);
  const auto b = add_photo("/l/b.jpg", "2023-12-24T18:00:00", 2);
  const auto c = add_photo("/l/c.jpg", "2024-01-02T08:00:00", 2);
  const auto d = add_photo("/l/d.jpg", nullptr);
  // Photo c shows both persons and a shows person 7 alone, so person 7 matches two photos and
  // person 8 one.
  exec("INSERT INTO faces (photo_id, person_id) VALUES (?, 7), (?, 7), (?, 8)", {a, c, c});
  exec("INSERT INTO face_embeddings (face_id, embedding) SELECT id, '[1]' FROM faces");

  const struct {
    std::string query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"event_id=2", {c, b}},
      {"person_id=7", {c, a}},
      {"person_id=8", {c}},
      {"year=2023", {b, a}},
      {"category=beach", {a}},
      {"category=christmas&year=2024", {c}},
      {"event_id=2&person_id=7", {c}},
      {"event_id=0", {c, b, a, d}},  // 0 means any
      {"category=wedding", {}},
  };
  for (const auto& t : cases) {
    const Json page = get(port(), "/api/photos?" + t.query);
    EXPECT_EQ(ids(page["photos"]), t.expected) << t.query;
    // Holds because each result here fits on one page, so the total equals the number of rows
    // returned.
    EXPECT_EQ(page["total"], t.expected.size()) << t.query;
  }
  // A category is a key, never SQL or a pattern.
  for (const char* bad : {"category=beach'%20OR%201=1--", "category=%25", "category=Beach"})
    get(port(), std::string("/api/photos?") + bad, 422);

  const Json f = get(port(), "/api/library/facets");
  EXPECT_EQ(f["years"], json_parse(R"([{"year": 2024, "count": 1}, {"year": 2023, "count": 2}])"));
  EXPECT_EQ(
      f["categories"],
      json_parse(R"([{"category": "christmas", "count": 2}, {"category": "beach", "count": 1}])"));
  EXPECT_EQ(f["undated"], 1);

  // Each list narrows with the other filters, never with its own, so that every choice
  // it offers shows photos.
  exec("INSERT INTO people (id, name) VALUES (7, 'Ana'), (8, 'Ivo')");
  // In the last case no photo has both person 8 and category beach, so years and events are empty.
  // Categories ignores its own filter and sees person 8's photo c, giving christmas; people
  // ignores the person and sees the beach photo a, giving Ana.
  const struct {
    std::string query;
    const char* years;
    const char* categories;
    const char* events;
    const char* people;
    int undated;
  } narrowing[] = {
      {"", R"([{"year": 2024, "count": 1}, {"year": 2023, "count": 2}])",
       R"([{"category": "christmas", "count": 2}, {"category": "beach", "count": 1}])",
       R"([{"id": 1, "name": "Beach", "count": 1}, {"id": 2, "name": "Xmas", "count": 2}])",
       R"([{"id": 7, "name": "Ana", "count": 2}, {"id": 8, "name": "Ivo", "count": 1}])", 1},
      {"year=2024", R"([{"year": 2024, "count": 1}, {"year": 2023, "count": 2}])",
       R"([{"category": "christmas", "count": 1}])", R"([{"id": 2, "name": "Xmas", "count": 1}])",
       R"([{"id": 7, "name": "Ana", "count": 1}, {"id": 8, "name": "Ivo", "count": 1}])", 1},
      {"event_id=1", R"([{"year": 2023, "count": 1}])", R"([{"category": "beach", "count": 1}])",
       R"([{"id": 1, "name": "Beach", "count": 1}, {"id": 2, "name": "Xmas", "count": 2}])",
       R"([{"id": 7, "name": "Ana", "count": 1}])", 0},
      {"person_id=8&category=beach", "[]", R"([{"category": "christmas", "count": 1}])", "[]",
       R"([{"id": 7, "name": "Ana", "count": 1}])", 0},
  };
  for (const auto& t : narrowing) {
    const Json n = get(port(), "/api/library/facets?" + t.query);
    EXPECT_EQ(n["years"], json_parse(t.years)) << t.query;
    EXPECT_EQ(n["categories"], json_parse(t.categories)) << t.query;
    EXPECT_EQ(n["events"], json_parse(t.events)) << t.query;
    EXPECT_EQ(n["people"], json_parse(t.people)) << t.query;
    // The undated count ignores the year filter, as the years list does: year=2024 still reports
    // 1. Other filters do apply, so event_id=1 gives 0 because d has no event.
    EXPECT_EQ(n["undated"], t.undated) << t.query;
  }
  get(port(), "/api/library/facets?category=Beach", 422);
}

TEST_F(LibraryRoutes, DefaultsAreThePlanDefaultsAndTheCategoryLabels) {
  const Json d = get(port(), "/api/defaults");
  // Compares the whole object, so an added, removed or changed default fails here.
  EXPECT_EQ(d["plan_options"], json_parse(R"({"screenshots": "folder", "duplicates": "folder",
      "min_event_size": 5, "year_folders": true, "export_people": true, "named_locations": false,
      "season_folders": false, "blur_threshold": 0, "batch_rename": false})"));
  const Json& labels = d["category_labels"];
  EXPECT_EQ(labels.size(), 31u);
  EXPECT_EQ(labels["food"], "Food & Dining");
  EXPECT_EQ(labels["valentine"], "Valentine's Day");
  EXPECT_FALSE(labels.contains("misc"));
}

TEST_F(LibraryRoutes, OnePhotoWithEverythingTheViewerShows) {
  exec("INSERT INTO events (name, category) VALUES ('Split', 'beach')");
  const auto id = add_photo("/trips/split/a.jpg", "2023-07-15T10:00:00", 1);
  exec(
      "UPDATE photos SET camera_make = 'Canon', camera_model = 'EOS 5D', gps_lat = 43.5, "
      "gps_lon = 16.44, duplicate_group = 3, is_best_in_group = 1 WHERE id = ?",
      {id});
  const Json p = get(port(), "/api/photos/" + std::to_string(id));
  EXPECT_EQ(p["path"], "/trips/split/a.jpg");
  EXPECT_EQ(p["folder"], "/trips/split");
  EXPECT_EQ(p["camera_make"], "Canon");
  EXPECT_EQ(p["camera_model"], "EOS 5D");
  // An exact comparison works because 43.5 has an exact binary representation.
  EXPECT_EQ(p["gps_lat"], 43.5);
  // The place's name, where the offline place data is installed.
  if (RG_AVAILABLE)
    EXPECT_EQ(p["place"], "Split");
  else
    EXPECT_TRUE(p["place"].is_null());
  EXPECT_EQ(p["event_name"], "Split");
  EXPECT_EQ(p["event_category"], "beach");
  EXPECT_EQ(p["duplicate_group"], 3);
  EXPECT_EQ(p["is_best_in_group"], 1);
  EXPECT_EQ(get(port(), "/api/photos/999", 404)["detail"], "Photo not found");
}

// Two files with the same name in different folders form one group. Photo b is smaller in pixels
// and bytes but has the higher score and the best mark, so it must come first even though a was
// inserted earlier.
TEST_F(LibraryRoutes, DuplicatesSideBySide) {
  const auto a = add_photo("/one/paris1.jpg", "2023-01-01T00:00:00");
  const auto b = add_photo("/two/paris1.jpg", "2023-01-01T00:00:00");
  const auto c = add_photo("/x/single.jpg", nullptr);
  exec("UPDATE photos SET duplicate_group = 1, quality_score = 50.5 WHERE id = ?", {a});
  exec(
      "UPDATE photos SET duplicate_group = 1, quality_score = 70.25, is_best_in_group = 1, "
      "width = 800, height = 600, file_size = 999 WHERE id = ?",
      {b});
  (void)c;
  const Json groups = get(port(), "/api/duplicates/details");
  // An ASSERT, because the lines below index the first group. Photo c has no duplicate group and
  // must not add one.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["count"], 2);
  const Json& photos = groups[0]["photos"];
  EXPECT_EQ(ids(photos), (std::vector<std::int64_t>{b, a}));  // the kept one first
  EXPECT_EQ(photos[0]["folder"], "/two");
  EXPECT_EQ(photos[1]["folder"], "/one");
  EXPECT_EQ(photos[0]["width"], 800);
  EXPECT_EQ(photos[0]["file_size"], 999);
  EXPECT_EQ(photos[0]["is_best_in_group"], 1);
  // The test never sets this flag on a; it is still reported as 0 rather than null.
  EXPECT_EQ(photos[1]["is_best_in_group"], 0);
  EXPECT_EQ(photos[1]["quality_score"], 50.5);
}

}  // namespace
}  // namespace nimbrel::testing
