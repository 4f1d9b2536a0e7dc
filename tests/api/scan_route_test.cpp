// A scan driven the way the page drives it: start a session, read its progress stream,
// then look at the session and the catalogue rows it left.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "database/connection.h"
#include "imaging/image_io.h"

namespace nimbrel::testing {
namespace {

void write_jpeg(const std::filesystem::path& p, int w, int h, int shade) {
  init_vips();
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + shade;
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

TEST(ScanRoute, StreamsTheScanAndFillsTheCatalogue) {
  TestServer server;
  TempDir photos;
  write_jpeg(photos.path() / "a b.jpg", 64, 48, 10);
  write_jpeg(photos.path() / ".hidden.JPG", 32, 64, 200);
  std::filesystem::create_directories(photos.path() / "sub \xc4\x8d");
  write_jpeg(photos.path() / "sub \xc4\x8d" / "c.jpeg", 40, 40, 90);
  write_file(photos.path() / "broken.jpg", "not a jpeg");
  write_file(photos.path() / "notes.txt", "ignored");

  const std::string folder = photos.path().string() + "/";
  auto r =
      request(server.port(), "POST", "/api/scan/start", json_dumps(Json{{"folder_path", folder}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = json_parse(r.body)["session_id"].get<std::int64_t>();

  r = request(server.port(), "GET", "/api/scan/progress/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      data_lines(r.body),
      (std::vector<std::string>{
          R"({"status": "scanning", "total": 4, "scanned": 0, "skipped": 0, "new": 4})",
          R"({"status": "scanning", "total": 4, "scanned": 4, "percent": 100.0})",
          R"({"status": "done", "total": 4, "scanned": 4, "skipped": 0, "percent": 100.0})"}));

  const Json session =
      json_parse(request(server.port(), "GET", "/api/session/" + std::to_string(id)).body);
  EXPECT_EQ(session["status"], "done");
  EXPECT_EQ(session["total_files"], 4);
  EXPECT_EQ(session["scanned"], 4);
  EXPECT_EQ(session["folder_path"], folder);
  EXPECT_TRUE(session["finished_at"].is_string());

  const auto rows = server.catalogue().run_blocking([](Connection& c) {
    return c.query(
        "SELECT path, filename, width, height, length(file_hash) AS md5, length(perceptual_hash) "
        "AS ph "
        "FROM photos ORDER BY filename");
  });
  ASSERT_EQ(rows.size(), 3u);  // the broken file is counted but not catalogued
  EXPECT_EQ(rows[0]["filename"], ".hidden.JPG");
  EXPECT_EQ(rows[0]["width"], 32);
  EXPECT_EQ(rows[0]["height"], 64);
  EXPECT_EQ(rows[2]["path"], (photos.path() / "sub \xc4\x8d" / "c.jpeg").string());
  for (const auto& row : rows) {
    EXPECT_EQ(row["md5"], 32);
    EXPECT_EQ(row["ph"], 16);
  }

  // Running the same session's stream again skips everything already catalogued.
  r = request(server.port(), "GET", "/api/scan/progress/" + std::to_string(id));
  const auto again = data_lines(r.body);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0],
            R"({"status": "scanning", "total": 4, "scanned": 3, "skipped": 3, "new": 1})");

  // A folder that vanished after the start ends the stream with only the error event.
  TempDir gone_parent;
  const std::string gone = (gone_parent.path() / "gone").string();
  std::filesystem::create_directories(gone);
  r = request(server.port(), "POST", "/api/scan/start", json_dumps(Json{{"folder_path", gone}}));
  const auto gone_id = json_parse(r.body)["session_id"].get<std::int64_t>();
  std::filesystem::remove(gone);
  r = request(server.port(), "GET", "/api/scan/progress/" + std::to_string(gone_id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(data_lines(r.body),
            (std::vector<std::string>{R"({"status": "error", "message": "Folder ne postoji: )" +
                                      gone + R"("})"}));
  EXPECT_EQ(
      json_parse(
          request(server.port(), "GET", "/api/session/" + std::to_string(gone_id)).body)["status"],
      "pending");
}

}  // namespace
}  // namespace nimbrel::testing

namespace nimbrel::testing {
namespace {

// A scan whose catalogue write fails ends its stream with the reason and its session
// as failed, with the time, instead of "scanning" for good.
TEST(ScanRoute, AScanThatFailsEndsItsSessionAsFailed) {
  TestServer server;
  TempDir photos;
  write_jpeg(photos.path() / "a.jpg", 32, 32, 10);
  {
    Connection c(server.root() / "nimbrel.db");
    c.execute_script(
        "CREATE TRIGGER refuse_scanning BEFORE UPDATE OF status ON scan_sessions "
        "WHEN NEW.status = 'scanning' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  }
  auto r = request(server.port(), "POST", "/api/scan/start",
                   json_dumps(Json{{"folder_path", photos.path().string()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = json_parse(r.body)["session_id"].get<std::int64_t>();
  r = request(server.port(), "GET", "/api/scan/progress/" + std::to_string(id));
  const auto lines = data_lines(r.body);
  ASSERT_FALSE(lines.empty()) << r.body;
  const Json last = json_parse(lines.back());
  EXPECT_EQ(last["status"], "error") << r.body;
  EXPECT_NE(last["message"].get<std::string>().find("disk I/O error"), std::string::npos);
  const Json session =
      json_parse(request(server.port(), "GET", "/api/session/" + std::to_string(id)).body);
  EXPECT_EQ(session["status"], "error") << session.dump();
  EXPECT_TRUE(session["finished_at"].is_string()) << session.dump();
}

}  // namespace
}  // namespace nimbrel::testing
