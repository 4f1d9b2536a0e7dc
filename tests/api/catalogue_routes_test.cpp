// The catalogue and thumbnail routes over HTTP against a catalogue seeded by the test.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "imaging/image_io.h"

namespace nimbrel::testing {
namespace {

Json parse(const std::string& text) { return json_parse(text); }

class RoutesTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql, const Params& params = {}) {
    server_.catalogue().run_blocking([&](Connection& c) { c.execute(sql, params); });
  }
  Json one(const std::string& sql, const Params& params = {}) {
    return server_.catalogue().run_blocking(
        [&](Connection& c) { return c.query_one(sql, params); });
  }
  std::int64_t add_photo(const std::string& path, Json quality, Json taken_at, Json event_id) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, quality_score, taken_at, event_id) VALUES (?, ?, ?, "
          "?, ?)",
          {path, std::filesystem::path(path).filename().string(), quality, taken_at, event_id});
      return c.last_insert_rowid();
    });
  }
  std::vector<std::int64_t> ids(const std::string& body, const char* key = "id") {
    std::vector<std::int64_t> out;
    for (const auto& row : parse(body)) out.push_back(row[key].get<std::int64_t>());
    return out;
  }
  void write_jpeg(const std::filesystem::path& p, int w, int h) {
    init_vips();
    vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128;
    img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
  }
  std::pair<int, int> jpeg_size(const std::string& bytes) {
    vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {img.width(), img.height()};
  }

  TestServer server_;
  TempDir files_;
};

TEST_F(RoutesTest, ListsComeInTheirOrders) {
  exec("INSERT INTO people (name, face_count) VALUES ('few', 12), ('many', 40)");
  auto r = request(server_.port(), "GET", "/api/people");
  EXPECT_EQ(r.body, R"([{"id": 2, "name": "many", "face_count": 40, "thumbnail_path": null}, )"
                    R"({"id": 1, "name": "few", "face_count": 12, "thumbnail_path": null}])");

  exec(
      "INSERT INTO events (name, start_date) VALUES ('late', '2024-05-01T10:00:00'), ('undated', "
      "NULL), "
      "('early', '2021-01-01T00:00:00')");
  r = request(server_.port(), "GET", "/api/events");
  EXPECT_EQ(ids(r.body), (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(parse(r.body)[0].size(), 7u);

  const auto a = add_photo("/x/a.jpg", 80.5, "2020-01-02T00:00:00", 1);
  const auto b = add_photo("/x/b.jpg", nullptr, nullptr, 1);
  const auto c = add_photo("/x/c.jpg", 91.0, "2020-01-03T00:00:00", 1);
  const auto d = add_photo("/x/d.jpg", 80.5, "2019-01-01T00:00:00", 1);
  const auto e = add_photo("/x/e.jpg", 80.5, nullptr, 1);
  add_photo("/x/other.jpg", 99.0, nullptr, 2);
  r = request(server_.port(), "GET", "/api/events/1/photos");
  EXPECT_EQ(ids(r.body), (std::vector<std::int64_t>{c, e, d, a, b}));
  EXPECT_EQ(parse(r.body)[0].size(), 5u);
  EXPECT_EQ(ids(request(server_.port(), "GET", "/api/events/1/photos?limit=2").body),
            (std::vector<std::int64_t>{c, e}));
  EXPECT_EQ(request(server_.port(), "GET", "/api/events/1/photos?limit=0").body, "[]");
  EXPECT_EQ(ids(request(server_.port(), "GET", "/api/events/1/photos?limit=-1").body).size(), 5u);
  EXPECT_EQ(request(server_.port(), "GET", "/api/events/77/photos").body, "[]");
}

TEST_F(RoutesTest, RenamesTakeAnyTextAndIgnoreMissingIds) {
  exec("INSERT INTO people (name) VALUES ('a'), ('b'), ('c')");
  exec("INSERT INTO events (name) VALUES ('e')");
  const struct {
    const char* target;
    const char* body;
    const char* check;
    Json expected;
  } cases[] = {
      {"/api/people/rename", R"({"id": 3, "name": "Christmas / Badnjak"})",
       "SELECT name AS v FROM people WHERE id = 3", "Christmas / Badnjak"},
      {"/api/people/rename", R"({"id": 2, "name": " Ana\nMarić "})",
       "SELECT name AS v FROM people WHERE id = 2", " Ana\nMari\xc4\x87 "},
      {"/api/people/rename", R"({"id": 999, "name": "x"})",
       "SELECT COUNT(*) AS v FROM people WHERE name = 'x'", 0},
      {"/api/events/rename", R"({"id": 1, "name": "Ljeto \u010c", "extra": 1})",
       "SELECT name AS v FROM events", "Ljeto \xc4\x8c"},
  };
  for (const auto& c : cases) {
    const auto r = request(server_.port(), "POST", c.target, c.body);
    EXPECT_EQ(r.body, R"({"ok": true})") << c.body;
    EXPECT_EQ(one(c.check)["v"], c.expected) << c.body;
  }
}

TEST_F(RoutesTest, BlankNamesAreRefusedAndChangeNothing) {
  exec("INSERT INTO people (name) VALUES ('Ana')");
  exec("INSERT INTO events (name) VALUES ('Ljeto')");
  for (const char* target : {"/api/people/rename", "/api/events/rename"}) {
    for (const char* name : {"", " ", "\\t\\n ", "\\u00a0", "\\u0085 \\u0007"}) {
      const auto r = request(server_.port(), "POST", target,
                             std::string(R"({"id": 1, "name": ")") + name + "\"}");
      EXPECT_EQ(r.status, 400) << target << " [" << name << "]";
      EXPECT_EQ(r.body, R"({"detail": "The name must not be empty"})");
    }
  }
  EXPECT_EQ(one("SELECT name AS v FROM people")["v"], "Ana");
  EXPECT_EQ(one("SELECT name AS v FROM events")["v"], "Ljeto");
}

TEST_F(RoutesTest, ScanStartWantsAnAbsolutePathToAFolder) {
  const auto file = server_.root() / "photo.jpg";
  write_file(file, "x");
  const struct {
    std::string path;
    std::string detail;
  } cases[] = {
      {"photos/2023", "Folder path must be absolute: photos/2023"},
      {".", "Folder path must be absolute: ."},
      {file.string(), "Not a folder: " + file.string()},
  };
  for (const auto& c : cases) {
    const auto r =
        request(server_.port(), "POST", "/api/scan/start", Json{{"folder_path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(json_parse(r.body)["detail"], c.detail) << c.path;
  }
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM scan_sessions")["v"], 0);
}

TEST_F(RoutesTest, KeepingDuplicatesCountsAsReceived) {
  for (int i = 0; i < 6; ++i)
    add_photo("/x/" + std::to_string(i) + ".jpg", nullptr, nullptr, nullptr);
  exec("UPDATE photos SET duplicate_group = 1, is_best_in_group = 1");
  auto r = request(server_.port(), "POST", "/api/duplicates/keep",
                   R"({"keep_ids": [5], "remove_ids": [5, 6, 42]})");
  EXPECT_EQ(r.body, R"({"ok": true, "kept": 1, "removed": 3})");
  EXPECT_EQ(one("SELECT is_best_in_group AS v FROM photos WHERE id = 5")["v"], 0);
  EXPECT_EQ(one("SELECT is_best_in_group AS v FROM photos WHERE id = 6")["v"], 0);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM photos WHERE duplicate_group = 1")["v"], 6);

  r = request(server_.port(), "POST", "/api/duplicates/keep", "{}");
  EXPECT_EQ(r.body, R"({"ok": true, "kept": 0, "removed": 0})");
  // A malformed list is refused whole rather than half applied.
  r = request(server_.port(), "POST", "/api/duplicates/keep",
              R"({"keep_ids": [1, "x"], "remove_ids": [1]})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(one("SELECT is_best_in_group AS v FROM photos WHERE id = 1")["v"], 1);
}

TEST_F(RoutesTest, MovingAPhotoRecountsEventsOnly) {
  exec(
      "INSERT INTO events (name, start_date, thumbnail_path, photo_count) VALUES "
      "('A', '2020-01-01T00:00:00', '/x/7.jpg', 2), ('B', NULL, NULL, 1)");
  const auto p7 = add_photo("/x/7.jpg", nullptr, nullptr, 1);
  add_photo("/x/8.jpg", nullptr, nullptr, 1);
  add_photo("/x/9.jpg", nullptr, nullptr, 2);
  auto r = request(server_.port(), "POST", "/api/photos/move-event",
                   json_dumps(Json{{"photo_id", p7}, {"event_id", 2}}));
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(one("SELECT photo_count AS v FROM events WHERE id = 1")["v"], 1);
  EXPECT_EQ(one("SELECT photo_count AS v FROM events WHERE id = 2")["v"], 2);
  EXPECT_EQ(one("SELECT thumbnail_path AS v FROM events WHERE id = 1")["v"], "/x/7.jpg");

  r = request(server_.port(), "POST", "/api/photos/move-event", json_dumps(Json{{"photo_id", p7}}));
  EXPECT_TRUE(one("SELECT event_id AS v FROM photos WHERE id = ?", {p7})["v"].is_null());
  EXPECT_EQ(one("SELECT photo_count AS v FROM events WHERE id = 2")["v"], 1);
}

TEST_F(RoutesTest, DeletingAPhotoRemovesFileRowAndFaces) {
  const auto file = files_.path() / "del me.jpg";
  write_file(file, "jpeg");
  exec("INSERT INTO events (name, thumbnail_path, photo_count) VALUES ('E', ?, 2)",
       {file.string()});
  exec("INSERT INTO people (name, face_count) VALUES ('P', 2)");
  const auto id = add_photo(file.string(), nullptr, nullptr, 1);
  const auto gone = add_photo((files_.path() / "already-gone.jpg").string(), nullptr, nullptr, 1);
  exec("INSERT INTO faces (photo_id, person_id, bbox_w) VALUES (?, 1, 10), (?, NULL, NULL)",
       {id, id});
  exec("INSERT INTO face_embeddings (face_id, embedding) SELECT MIN(id), '[0.1]' FROM faces");

  auto r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(id));
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM faces")["v"], 0);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM face_embeddings")["v"], 0);
  EXPECT_EQ(one("SELECT face_count AS v FROM people")["v"], 2);
  EXPECT_EQ(one("SELECT photo_count AS v FROM events")["v"], 1);
  EXPECT_EQ(one("SELECT thumbnail_path AS v FROM events")["v"], file.string());
  EXPECT_EQ(request(server_.port(), "GET", "/api/thumb/event/1").status, 404);

  r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(gone));
  EXPECT_EQ(r.body, R"({"ok": true})");
  r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(gone));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse(r.body)["detail"], "Photo not found");
}

TEST_F(RoutesTest, FileThatCannotBeDeletedLeavesTheCatalogue) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  const auto dir = files_.path() / "locked";
  write_file(dir / "p.jpg", "x");
  const auto id = add_photo((dir / "p.jpg").string(), nullptr, nullptr, nullptr);
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(id));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse(r.body)["detail"].get<std::string>().rfind("Cannot delete file: ", 0), 0u);
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM photos")["v"], 1);
}

TEST_F(RoutesTest, ThumbnailsFitTheirBoxes) {
  const auto wide = files_.path() / "wide.jpg";
  const auto small = files_.path() / "small.jpg";
  write_jpeg(wide, 1600, 1200);
  write_jpeg(small, 200, 150);
  const auto w = add_photo(wide.string(), nullptr, nullptr, nullptr);
  const auto s = add_photo(small.string(), nullptr, nullptr, nullptr);
  write_file(files_.path() / "broken.jpg", "not an image");
  const auto broken = add_photo((files_.path() / "broken.jpg").string(), nullptr, nullptr, nullptr);
  const auto missing =
      add_photo((files_.path() / "missing.jpg").string(), nullptr, nullptr, nullptr);

  auto r = request(server_.port(), "GET", "/api/thumb/photo/" + std::to_string(w));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/jpeg");
  EXPECT_EQ(r.headers["cache-control"], "max-age=86400");
  EXPECT_EQ(jpeg_size(r.body), std::make_pair(300, 225));
  EXPECT_EQ(jpeg_size(request(server_.port(), "GET",
                              "/api/thumb/photo/" + std::to_string(w) + "?size=1000")
                          .body),
            std::make_pair(1000, 750));
  EXPECT_EQ(jpeg_size(request(server_.port(), "GET", "/api/thumb/photo/" + std::to_string(s)).body),
            std::make_pair(200, 150));

  const struct {
    std::string target;
    int status;
  } failures[] = {
      {"/api/thumb/photo/" + std::to_string(w) + "?size=0", 422},
      {"/api/thumb/photo/" + std::to_string(w) + "?size=100000", 422},
      {"/api/thumb/photo/" + std::to_string(broken), 500},
      {"/api/thumb/photo/" + std::to_string(missing), 404},
      {"/api/thumb/photo/9999", 404},
      {"/api/thumb/event/9999", 404},
      {"/api/thumb/person/9999", 404},
  };
  for (const auto& f : failures)
    EXPECT_EQ(request(server_.port(), "GET", f.target).status, f.status) << f.target;

  exec("INSERT INTO events (name, thumbnail_path) VALUES ('E', ?), ('empty', '')", {wide.string()});
  EXPECT_EQ(jpeg_size(request(server_.port(), "GET", "/api/thumb/event/1").body),
            std::make_pair(400, 300));
  EXPECT_EQ(request(server_.port(), "GET", "/api/thumb/event/2").status, 404);

  // The best usable face is cropped with its margins; placeholder and boxless faces never are.
  exec("INSERT INTO people (name) VALUES ('P'), ('boxless')");
  exec(
      "INSERT INTO faces (photo_id, person_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) VALUES "
      "(?, 1, 100, 50, 80, 100, 0.9), (?, 1, 0, 0, 10, 10, 0.5), (?, 1, 0, 0, 500, 500, 1.0), "
      "(?, 2, 0, 0, 0, 0, 0.9)",
      {w, w, w, w});
  // The large third face is a placeholder: it has no embedding.
  exec(
      "INSERT INTO face_embeddings (face_id, embedding) SELECT id, '[0.5]' FROM faces "
      "WHERE bbox_w != 500");
  EXPECT_EQ(jpeg_size(request(server_.port(), "GET", "/api/thumb/person/1").body),
            std::make_pair(128, 180));
  EXPECT_EQ(request(server_.port(), "GET", "/api/thumb/person/2").status, 404);
}

}  // namespace
}  // namespace nimbrel::testing
