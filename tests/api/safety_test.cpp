// The user's files and edits are safe, over HTTP: journalled execution that resumes
// after a kill -9 of the real service, undo, checks at the door, and edits that
// survive re-runs of the grouping and duplicate jobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "database/connection.h"
#include "transfer/file_ops.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

Json last_event(const std::string& body) {
  const auto lines = data_lines(body);
  if (lines.empty()) throw std::runtime_error("no events in: " + body);
  return json_parse(lines.back());
}

// Every regular file below `root`: relative path -> MD5.
std::map<std::string, std::string> hashes(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = md5_of_file(e.path());
  }
  return out;
}

std::vector<fs::path> make_photos(const fs::path& folder, int n, std::size_t bytes) {
  std::mt19937 rng(42);
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    std::string content(bytes + static_cast<std::size_t>(i), '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path p =
        folder / ("roll" + std::to_string(i % 3)) / ("IMG_" + std::to_string(i) + ".jpg");
    write_file(p, content);
    files.push_back(p);
  }
  return files;
}

class Safety : public ::testing::Test {
 protected:
  void exec(const std::string& sql, const Params& params = {}) {
    server_.catalogue().run_blocking([&](Connection& c) { c.execute(sql, params); });
  }
  Json one(const std::string& sql, const Params& params = {}) {
    return server_.catalogue().run_blocking(
        [&](Connection& c) { return c.query_one(sql, params); });
  }
  HttpReply post(const std::string& target, const Json& body) {
    return request(server_.port(), "POST", target, json_dumps(body));
  }
  TestServer server_;
  TempDir files_;
};

TEST_F(Safety, CopyTwiceThenUndoOverHttp) {
  const fs::path photos = files_.path() / "photos";
  const fs::path out = files_.path() / "Organised";
  const auto sources = make_photos(photos, 12, 2000);
  const auto before = hashes(photos);
  Json plan = Json::object();
  for (const auto& s : sources) plan[s.string()] = (out / "2024" / "Trip" / s.filename()).string();

  auto r =
      post("/api/plan/execute", {{"plan", plan}, {"mode", "copy"}, {"destination", out.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_dumps(last_event(r.body)),
            R"({"status": "done", "total": 12, "done": 12, "errors": 0, "error_list": []})");
  // Without "destination" the root is where all destinations meet, which here lies
  // inside the first run's folder: refused, rather than a second journal there that the
  // first run's undo would not know of (and never the first run's journal adopted).
  r = post("/api/plan/execute", {{"plan", plan}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json_parse(r.body)["detail"],
            "The destination " + (out / "2024" / "Trip").string() + " is inside " + out.string() +
                ", the output folder of an earlier run; name " + out.string() +
                " as the destination to add to it, or choose a folder outside it");
  // Named, the same plan finds its files in place.
  r = post("/api/plan/execute", {{"plan", plan}, {"destination", out.string()}});
  EXPECT_EQ(last_event(r.body)["already_there"], 12);
  EXPECT_EQ(hashes(out / "2024").size(), 12u);

  r = post("/api/plan/journal", {{"destination", out.string()}});
  EXPECT_EQ(r.body,
            R"({"journal": true, "undoable": 12, "placed": 12, "unfinished": 0, "moved": 0})");
  r = post("/api/plan/journal", {{"destination", photos.string()}});
  EXPECT_EQ(r.body,
            R"({"journal": false, "undoable": 0, "placed": 0, "unfinished": 0, "moved": 0})");

  r = post("/api/plan/undo", {{"destination", out.string() + "/"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json end = last_event(r.body);
  EXPECT_EQ(end["done"], 12);
  EXPECT_EQ(end["left"], 0);
  EXPECT_EQ(hashes(photos), before);
  EXPECT_FALSE(fs::exists(out / "2024"));
}

TEST_F(Safety, ExecutionAndUndoRefuseBadDestinationsBeforeTouchingAnything) {
  const fs::path photos = files_.path() / "photos";
  const auto sources = make_photos(photos, 3, 100);
  exec("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'done')",
       {photos.string() + "/"});
  const fs::path a_file = files_.path() / "note.txt";
  write_file(a_file, "x");
  const auto plan_into = [&](const fs::path& root) {
    Json plan = Json::object();
    for (const auto& s : sources) plan[s.string()] = (root / "2024" / s.filename()).string();
    return plan;
  };
  const struct {
    Json body;
    std::string detail;
  } cases[] = {
      {{{"plan", plan_into(photos / "Organised")}},
       "The destination " + (photos / "Organised" / "2024").string() + " lies inside " +
           photos.string() + ", which holds photos of this plan; choose a folder outside it"},
      {{{"plan", plan_into(photos / "Organised")},
        {"destination", (photos / "Organised").string()}},
       "The destination " + (photos / "Organised").string() + " lies inside " + photos.string() +
           ", which holds photos of this plan; choose a folder outside it"},
      {{{"plan", plan_into(a_file)}, {"destination", a_file.string()}},
       "The destination is a file, not a folder: " + a_file.string()},
      {{{"plan", plan_into("rel/out")}}, "The destination must be an absolute path: rel/out/2024"},
      {{{"plan", plan_into(files_.path() / "out")},
        {"destination", (files_.path() / "elsewhere").string()}},
       "The destination " + (files_.path() / "out" / "2024" / "IMG_0.jpg").string() +
           " lies outside " + (files_.path() / "elsewhere").string()},
  };
  const auto before = hashes(files_.path());
  for (const auto& c : cases) {
    const auto r = post("/api/plan/execute", c.body);
    EXPECT_EQ(r.status, 400) << c.detail;
    EXPECT_EQ(json_parse(r.body)["detail"], c.detail);
  }
  EXPECT_EQ(hashes(files_.path()), before);
  EXPECT_FALSE(fs::exists(photos / "Organised"));

  auto r = post("/api/plan/undo", {{"destination", photos.string()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_parse(r.body)["detail"], "Nothing was copied or moved into " + photos.string() +
                                              " by this program: it holds no journal");
  r = post("/api/plan/undo", {{"destination", "Organised"}});
  EXPECT_EQ(json_parse(r.body)["detail"], "The destination must be an absolute path: Organised");
}

// Output folders that are nobody's, or that hold what the plan must not mix with, are
// refused when the plan is made and again at execution, in the same words, before
// anything is written; a run never adopts the journal of a folder above its own.
TEST_F(Safety, OutputFoldersThatAreNoOnesAreRefusedAtGenerateAndAtExecute) {
  const fs::path photos = files_.path() / "photos";
  const auto sources = make_photos(photos, 3, 100);
  exec("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'done')", {photos.string()});
  for (const auto& src : sources)
    exec("INSERT INTO photos (path, filename, taken_at) VALUES (?, ?, '2024-05-01T12:00:00')",
         {src.string(), src.filename().string()});
  // An earlier run's output folder, with its journal.
  const fs::path earlier = files_.path() / "Earlier";
  {
    Json plan = Json::object();
    plan[sources[0].string()] = (earlier / "2024" / "IMG_0.jpg").string();
    const auto r = post("/api/plan/execute",
                        {{"plan", plan}, {"mode", "copy"}, {"destination", earlier.string()}});
    ASSERT_EQ(last_event(r.body)["done"], 1) << r.body;
  }
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  const fs::path catalogue_folder = server_.root();
  const struct {
    std::string output;
    std::string detail;
  } cases[] = {
      {"/",
       "The destination / is the whole file system; choose a folder of its own for the "
       "organised photos"},
      {"/usr/local/Pictures",
       "The destination /usr/local/Pictures lies in the system's own "
       "folder /usr; choose a folder of your own"},
      {"/mnt",
       "The destination /mnt only holds other folders; choose a folder inside it for the "
       "organised photos"},
      {home, "The destination " + fs::path(home).lexically_normal().string() +
                 " is your home folder itself; choose a folder inside it, such as " +
                 (fs::path(home).lexically_normal() / "Pictures-organised").string()},
      {catalogue_folder.string(),
       "The destination " + catalogue_folder.string() + " holds the catalogue " +
           (catalogue_folder / "nimbrel.db").string() + "; choose a folder outside it"},
      {files_.path().string(), "The destination " + files_.path().string() + " holds " +
                                   photos.string() +
                                   ", which holds photos of this plan; choose a folder outside it"},
      {(earlier / "More").string(),
       "The destination " + (earlier / "More").string() + " is inside " + earlier.string() +
           ", the output folder of an earlier run; name " + earlier.string() +
           " as the destination to add to it, or choose a folder outside it"},
      {"Organised", "The destination must be an absolute path: Organised"},
  };
  const auto before = hashes(files_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto g =
        post("/api/plan/generate", {{"output_path", c.output}, {"options", Json::object()}});
    EXPECT_EQ(last_event(g.body), (Json{{"status", "error"}, {"message", c.detail}}));
    if (!fs::path(c.output).is_absolute()) continue;
    Json plan = Json::object();
    for (const auto& src : sources)
      plan[src.string()] = (fs::path(c.output) / "2024" / src.filename()).string();
    const auto r =
        post("/api/plan/execute", {{"plan", plan}, {"mode", "copy"}, {"destination", c.output}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_parse(r.body)["detail"], c.detail);
  }
  EXPECT_EQ(hashes(files_.path()), before);
  EXPECT_FALSE(fs::exists("/.nimbrel"));
}

// A scan of the whole file system or of a system folder is refused; a scan started and
// never run can be dropped, and until then weighs on no plan.
TEST_F(Safety, AMistakenScanIsRefusedOrDroppedAndNeverBlocksAPlan) {
  for (const std::string folder : {"/", "/usr", "/proc/self"}) {
    const auto r = post("/api/scan/start", {{"folder_path", folder}});
    EXPECT_EQ(r.status, 400) << folder << r.body;
  }
  EXPECT_EQ(json_parse(post("/api/scan/start", {{"folder_path", "/"}}).body)["detail"],
            "Scanning / would catalogue the whole file system; choose the folder that holds "
            "your photos");

  const fs::path photos = files_.path() / "photos";
  const auto sources = make_photos(photos, 2, 100);
  for (const auto& src : sources)
    exec("INSERT INTO photos (path, filename) VALUES (?, ?)",
         {src.string(), src.filename().string()});
  exec("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'done')", {photos.string()});
  // Started over the folder that holds everything, and never read.
  const auto started = post("/api/scan/start", {{"folder_path", files_.path().string()}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto pending = json_parse(started.body)["session_id"].get<std::int64_t>();
  const fs::path out = files_.path() / "Organised";
  const auto plan_ready = [&] {
    return last_event(
        post("/api/plan/generate", {{"output_path", out.string()}, {"options", Json::object()}})
            .body);
  };
  EXPECT_EQ(plan_ready()["status"], "done");

  const auto target = "/api/session/" + std::to_string(pending);
  auto r = request(server_.port(), "DELETE", target, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(request(server_.port(), "GET", target, "").status, 404);
  EXPECT_EQ(request(server_.port(), "DELETE", target, "").status, 404);
  // A scan that ran keeps its record.
  const auto done =
      one("SELECT id FROM scan_sessions WHERE status = 'done'")["id"].get<std::int64_t>();
  r = request(server_.port(), "DELETE", "/api/session/" + std::to_string(done), "");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(plan_ready()["status"], "done");
}

// A progress stream held open after its first event: the run is in progress and holds
// its folder until the stream is read to its end.
class OpenStream {
 public:
  OpenStream(unsigned short port, const std::string& target, const Json& body) : s_(port) {
    s_.send_all(build_request("POST", target, json_dumps(body), {}, port));
    while (raw_.find("data: ") == std::string::npos) {
      const std::string part = s_.read_some();
      if (part.empty()) throw std::runtime_error("the stream ended: " + raw_);
      raw_ += part;
    }
  }
  Json finish() {
    raw_ += s_.read_all();
    return last_event(parse_reply(raw_).body);
  }

 private:
  Socket s_;
  std::string raw_;
};

TEST_F(Safety, OneRunAtATimeIntoOneFolder) {
  const fs::path photos = files_.path() / "photos";
  const fs::path out = files_.path() / "Organised";
  const auto sources = make_photos(photos, 1000, 200);
  Json plan = Json::object();
  for (const auto& s : sources) plan[s.string()] = (out / "2024" / s.filename()).string();
  const Json body{{"plan", plan}, {"mode", "copy"}, {"destination", out.string()}};
  const std::string busy = "Another copy, move or undo is running into " + out.string() +
                           "; wait until it ends or cancel it, then try again";

  const std::string nested = "The destination " + (out / "2024").string() + " is inside " +
                             out.string() + ", the output folder of an earlier run; name " +
                             out.string() + " as the destination to add to it, or choose a " +
                             "folder outside it";
  OpenStream first(server_.port(), "/api/plan/execute", body);
  const struct {
    std::string target;
    Json body;
    int status;
    std::string detail;
  } seconds[] = {
      {"/api/plan/execute", body, 409, busy},
      // Unnamed, the plan's own folder lies inside the running one's: refused as well.
      {"/api/plan/execute", {{"plan", plan}}, 400, nested},
      {"/api/plan/undo", {{"destination", out.string()}}, 409, busy},
  };
  for (const auto& second : seconds) {
    const auto r = post(second.target, second.body);
    EXPECT_EQ(r.status, second.status) << second.target << r.body;
    EXPECT_EQ(json_parse(r.body)["detail"], second.detail);
  }
  const Json end = first.finish();
  EXPECT_EQ(end["done"], 1000) << end;
  // Exactly one file per entry: no "_1" copies of a second run.
  EXPECT_EQ(hashes(out / "2024").size(), 1000u);

  // And an execution during an undo is refused the same way.
  OpenStream undoing(server_.port(), "/api/plan/undo", {{"destination", out.string()}});
  const auto r = post("/api/plan/execute", body);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(undoing.finish()["left"], 0);
  EXPECT_TRUE(hashes(out / "2024").empty());
}

TEST_F(Safety, CancelWithAndWithoutAFolder) {
  const fs::path photos = files_.path() / "photos";
  const auto sources = make_photos(photos, 1000, 100);
  const auto body_into = [&](const fs::path& root) {
    Json plan = Json::object();
    for (const auto& s : sources) plan[s.string()] = (root / s.filename()).string();
    return Json{{"plan", plan}, {"destination", root.string()}};
  };
  const fs::path one = files_.path() / "one";
  const fs::path two = files_.path() / "two";
  const struct {
    Json cancel;  // null: no body at all
    const char* first;
    const char* second;
  } cases[] = {
      {Json{{"destination", one.string() + "/"}}, "cancelled", "done"},
      {nullptr, "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    fs::remove_all(one);
    fs::remove_all(two);
    OpenStream a(server_.port(), "/api/plan/execute", body_into(one));
    OpenStream b(server_.port(), "/api/plan/execute", body_into(two));
    const auto r = c.cancel.is_null() ? request(server_.port(), "POST", "/api/plan/cancel")
                                      : post("/api/plan/cancel", c.cancel);
    EXPECT_EQ(r.body, R"({"ok": true, "message": "Cancel requested."})");
    EXPECT_EQ(a.finish()["status"], c.first);
    EXPECT_EQ(b.finish()["status"], c.second);
  }
  // A cancel while nothing runs is not kept for the next run.
  request(server_.port(), "POST", "/api/plan/cancel");
  fs::remove_all(one);
  EXPECT_EQ(last_event(post("/api/plan/execute", body_into(one)).body)["done"], 1000);
}

TEST_F(Safety, AMovedPhotoKeepsItsRowAndComesBackWithIt) {
  const fs::path photos = files_.path() / "photos";
  const fs::path out = files_.path() / "Organised";
  const auto sources = make_photos(photos, 3, 100);
  for (const auto& s : sources)
    exec("INSERT INTO photos (path, filename, quality_score) VALUES (?, ?, 50.0)",
         {s.string(), s.filename().string()});
  Json plan = Json::object();
  for (const auto& s : sources) plan[s.string()] = (out / "2024" / s.filename()).string();
  auto r =
      post("/api/plan/execute", {{"plan", plan}, {"mode", "move"}, {"destination", out.string()}});
  EXPECT_EQ(last_event(r.body)["done"], 3) << r.body;
  const Json photo = json_parse(request(server_.port(), "GET", "/api/photos/1").body);
  EXPECT_EQ(photo["path"], (out / "2024" / sources[0].filename()).string()) << photo;
  EXPECT_EQ(photo["quality_score"], 50.0);
  r = post("/api/plan/undo", {{"destination", out.string()}});
  EXPECT_EQ(last_event(r.body)["left"], 0) << r.body;
  EXPECT_EQ(one("SELECT path FROM photos WHERE id = 1")["path"], sources[0].string());
}

// A plan into the photos' own folder is refused when it is generated, in the words
// execution would use, so the page never offers it as ready.
TEST_F(Safety, PlanGenerationRefusesAnOutputFolderInsideThePhotos) {
  const fs::path photos = files_.path() / "photos";
  const auto sources = make_photos(photos, 3, 100);
  exec("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'done')", {photos.string()});
  for (const auto& s : sources)
    exec("INSERT INTO photos (path, filename, taken_at) VALUES (?, ?, '2024-05-01T12:00:00')",
         {s.string(), s.filename().string()});
  const auto generate = [&](const fs::path& out) {
    const auto r =
        post("/api/plan/generate", {{"output_path", out.string()}, {"options", Json::object()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return last_event(r.body);
  };
  const fs::path inside = photos / "Organised";
  const std::string why = "The destination " + inside.string() + " lies inside " + photos.string() +
                          ", which holds photos of this plan; choose a folder outside it";
  EXPECT_EQ(generate(inside), (Json{{"status", "error"}, {"message", why}}));

  const Json ready = generate(files_.path() / "Organised");
  ASSERT_EQ(ready["status"], "done") << ready.dump();
  Json plan = Json::object();
  for (const auto& [key, dest] : ready["plan"].items())
    plan[key] = (inside / fs::path(dest.get<std::string>()).filename()).string();
  const auto r = post("/api/plan/execute",
                      {{"plan", plan}, {"mode", "copy"}, {"destination", inside.string()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_parse(r.body)["detail"], why);
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(Safety, RenameAndHandMoveSurviveARegroup) {
  // Two outings a fortnight apart; the user names the first and moves one photo of
  // the second into it.
  for (int h = 0; h < 5; ++h)
    exec("INSERT INTO photos (path, filename, taken_at) VALUES (?, 'a.jpg', ?)",
         {"/p/a" + std::to_string(h), "2023-07-15T1" + std::to_string(h) + ":00:00"});
  for (int h = 0; h < 3; ++h)
    exec("INSERT INTO photos (path, filename, taken_at) VALUES (?, 'b.jpg', ?)",
         {"/p/b" + std::to_string(h), "2023-08-01T1" + std::to_string(h) + ":00:00"});
  const auto group = [&] {
    const auto r = request(server_.port(), "GET", "/api/events/group");
    EXPECT_EQ(last_event(r.body)["status"], "done") << r.body;
  };
  group();
  const auto july = one("SELECT event_id FROM photos WHERE path = '/p/a0'")["event_id"];
  const auto moved = one("SELECT id FROM photos WHERE path = '/p/b2'")["id"];
  EXPECT_EQ(post("/api/events/rename", {{"id", july}, {"name", "Christmas / Badnjak"}}).status,
            200);
  EXPECT_EQ(post("/api/photos/move-event", {{"photo_id", moved}, {"event_id", july}}).status, 200);
  EXPECT_EQ(json_parse(request(server_.port(), "GET", "/api/edits").body),
            (Json{{"named_events", 1}, {"moved_photos", 1}, {"keep_choices", 0}}));

  for (int run = 0; run < 2; ++run) {  // kept again on the run after, with new ids
    group();
    const Json e =
        one("SELECT e.id, e.name, e.photo_count FROM events e JOIN photos p ON "
            "p.event_id = e.id WHERE p.path = '/p/a0'");
    EXPECT_EQ(e["name"], "Christmas / Badnjak") << run;
    EXPECT_EQ(e["photo_count"], 6) << run;
    EXPECT_EQ(one("SELECT event_id FROM photos WHERE id = ?", {moved})["event_id"], e["id"]);
    EXPECT_NE(one("SELECT name FROM events WHERE id != ?", {e["id"]})["name"],
              "Christmas / Badnjak");
  }
}

TEST_F(Safety, RenameOfAnEventThatLostItsMajorityGivesWay) {
  for (int h = 0; h < 4; ++h)
    exec("INSERT INTO photos (path, filename, taken_at) VALUES (?, 'a.jpg', ?)",
         {"/p/a" + std::to_string(h), "2023-07-15T1" + std::to_string(h) + ":00:00"});
  request(server_.port(), "GET", "/api/events/group");
  const auto event = one("SELECT id FROM events")["id"];
  post("/api/events/rename", {{"id", event}, {"name", "Mine"}});
  // Two of its four photos are now dated weeks later: no new event holds a majority.
  exec(
      "UPDATE photos SET taken_at = '2023-09-01T1' || id || ':00:00' WHERE path IN ('/p/a1', "
      "'/p/a2')");
  request(server_.port(), "GET", "/api/events/group");
  EXPECT_EQ(one("SELECT COUNT(*) AS n FROM events WHERE name = 'Mine'")["n"], 0);
}

TEST_F(Safety, KeepChoiceSurvivesReDetection) {
  for (const auto& [path, hash] : std::vector<std::pair<std::string, std::string>>{
           {"/p/1", "aa"}, {"/p/2", "aa"}, {"/p/3", "bb"}, {"/p/4", "bb"}, {"/p/5", "bb"}})
    exec(
        "INSERT INTO photos (path, filename, perceptual_hash, width, height) VALUES (?, 'x', ?, "
        "100, 100)",
        {path, hash});
  EXPECT_EQ(request(server_.port(), "GET", "/api/duplicates/detect").body,
            R"({"duplicate_groups": 2, "duplicates_found": 3})");
  // The user keeps 2 instead of 1, and 4 and 5 instead of 3.
  post("/api/duplicates/keep", {{"keep_ids", Json::array({2})}, {"remove_ids", Json::array({1})}});
  post("/api/duplicates/keep",
       {{"keep_ids", Json::array({4, 5})}, {"remove_ids", Json::array({3})}});
  EXPECT_EQ(request(server_.port(), "GET", "/api/duplicates/detect").body,
            R"({"duplicate_groups": 2, "duplicates_found": 2})");
  const auto best = [&](int id) {
    return one("SELECT is_best_in_group AS b FROM photos WHERE id = ?", {id})["b"].get<int>();
  };
  EXPECT_EQ(std::vector<int>({best(1), best(2), best(3), best(4), best(5)}),
            std::vector<int>({0, 1, 0, 1, 1}));
  // A group whose members changed is judged afresh.
  exec(
      "INSERT INTO photos (path, filename, perceptual_hash, width, height) VALUES ('/p/6', 'x', "
      "'aa', 100, 100)");
  request(server_.port(), "GET", "/api/duplicates/detect");
  EXPECT_EQ(std::vector<int>({best(1), best(2), best(6)}), std::vector<int>({1, 0, 0}));
  EXPECT_EQ(best(4) + best(5), 2);
}

// --- The real binary, killed with SIGKILL in the middle of a move ---

struct Service {
  pid_t pid = -1;
  unsigned short port = 0;
  ~Service() { kill_now(); }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

std::unique_ptr<Service> start_service(const fs::path& dir) {
  const char* binary = std::getenv("NIMBREL_BINARY");
  if (!binary) return nullptr;
  auto s = std::make_unique<Service>();
  s->port = free_port();
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  s->pid = ::fork();
  if (s->pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    const std::string port = std::to_string(s->port);
    const std::string db = (dir / "catalogue.db").string();
    const std::string web = (dir / "web").string();
    ::execl(binary, binary, "--port", port.c_str(), "--db", db.c_str(), "--frontend-dir",
            web.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Ready once it said so on its second line.
  int lines = 0;
  char c;
  while (lines < 2 && ::read(fds[0], &c, 1) == 1) lines += c == '\n';
  ::close(fds[0]);
  return s;
}

// A move of 300 catalogued photos through the real binary, killed with SIGKILL after
// 50 files are done, and the service started again on the same catalogue.
struct KilledMove {
  TempDir dir;
  fs::path photos = dir.path() / "photos";
  fs::path out = dir.path() / "Organised";
  std::map<std::string, std::string> original;  // source path -> MD5
  Json plan = Json::object();
  std::string body;
  std::unique_ptr<Service> service;

  // False when there is no binary to run.
  bool begin() {
    fs::create_directories(dir.path() / "web");
    const auto sources = make_photos(photos, 300, 20000);
    for (const auto& s : sources) {
      original[s.string()] = md5_of_file(s);
      plan[s.string()] = (out / "2024" / s.parent_path().filename() / s.filename()).string();
    }
    body = json_dumps(Json{{"plan", plan}, {"mode", "move"}, {"destination", out.string()}});
    service = start_service(dir.path());
    if (!service) return false;
    {
      Connection c(dir.path() / "catalogue.db");
      for (const auto& s : sources)
        c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                  {s.string(), s.filename().string()});
    }
    // Read the stream until 50 files are done, then kill the service while it works on.
    Socket s(service->port);
    s.send_all(build_request("POST", "/api/plan/execute", body, {}, service->port));
    std::string raw;
    while (raw.find("\"done\": 50") == std::string::npos) {
      const std::string part = s.read_some();
      if (part.empty()) throw std::runtime_error("the stream ended early: " + raw);
      raw += part;
    }
    service->kill_now();
    service = start_service(dir.path());
    return true;
  }

  // Every path the catalogue holds.
  std::set<std::string> catalogued() const {
    Connection c(dir.path() / "catalogue.db");
    std::set<std::string> paths;
    for (const auto& row : c.query("SELECT path FROM photos"))
      paths.insert(row["path"].get<std::string>());
    return paths;
  }

  Json undo() const {
    return last_event(request(service->port, "POST", "/api/plan/undo",
                              json_dumps(Json{{"destination", out.string()}}))
                          .body);
  }

  // Every photo back at its source, byte for byte, and the catalogue with it.
  void expect_all_back() const {
    std::set<std::string> sources;
    for (const auto& [source, md5] : original) {
      EXPECT_EQ(md5_of_file(source), md5) << source;
      sources.insert(source);
    }
    EXPECT_FALSE(fs::exists(out / "2024"));
    EXPECT_EQ(catalogued(), sources);
  }
};

TEST(SafetyBinary, KillDuringAMoveThenResumeLeavesEveryFileOnceAndWhole) {
  KilledMove move;
  if (!move.begin()) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const auto r = request(move.service->port, "POST", "/api/plan/execute", move.body);
  const Json end = last_event(r.body);
  EXPECT_EQ(end["status"], "done") << r.body;
  EXPECT_EQ(end["errors"], 0) << r.body;
  EXPECT_EQ(end["done"].get<int>() + end.value("already_there", 0), 300) << r.body;
  EXPECT_GE(end.value("already_there", 0), 50);

  // Every photo exactly once, whole, and nothing of ours half-done anywhere; the
  // catalogue knows each at its new place.
  std::set<std::string> planned;
  for (const auto& [source, md5] : move.original) {
    const fs::path dest = move.plan[source].get<std::string>();
    EXPECT_FALSE(fs::exists(source)) << source;
    ASSERT_TRUE(fs::exists(dest)) << dest;
    EXPECT_EQ(md5_of_file(dest), md5) << dest;
    planned.insert(dest.string());
  }
  for (const auto& [rel, md5] : hashes(move.dir.path()))
    EXPECT_EQ(rel.find(".nimbrel-part-"), std::string::npos) << rel;
  // Only the planned names below the output: no second copy under a "_1" name.
  std::set<std::string> placed;
  for (const auto& [rel, md5] : hashes(move.out / "2024"))
    placed.insert((move.out / "2024" / rel).string());
  EXPECT_EQ(placed, planned);
  EXPECT_EQ(move.catalogued(), planned);

  // And the whole move can be undone, byte for byte.
  EXPECT_EQ(move.undo()["done"], 300);
  move.expect_all_back();
}

// A library of photos, each with an XMP sidecar and a RAW beside it, catalogued and
// scanned; plans are made by the service itself, as the page's Continue makes them.
struct UnitLibrary {
  TempDir dir;
  fs::path photos = dir.path() / "photos";
  fs::path out = dir.path() / "Organised";
  std::map<std::string, std::string> original;  // every file of the library -> MD5
  std::vector<fs::path> mains;
  std::unique_ptr<Service> service;

  bool begin(int n) {
    fs::create_directories(dir.path() / "web");
    mains = make_photos(photos, n, 4000);
    for (const auto& m : mains) {
      write_file(fs::path(m).replace_extension(".xmp"),
                 "<x:xmpmeta>" + m.string() + "</x:xmpmeta>");
      write_file(fs::path(m).replace_extension(".NEF"), "raw of " + m.string());
    }
    for (const auto& [rel, md5] : hashes(photos)) original[(photos / rel).string()] = md5;
    service = start_service(dir.path());
    if (!service) return false;
    Connection c(dir.path() / "catalogue.db");
    for (const auto& m : mains)
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                {m.string(), m.filename().string()});
    c.execute("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'done')",
              {photos.string()});
    return true;
  }

  Json generate() const {
    const auto r =
        request(service->port, "POST", "/api/plan/generate",
                json_dumps(Json{{"output_path", out.string()}, {"options", Json::object()}}));
    Json done = last_event(r.body);
    if (done["status"] != "done") throw std::runtime_error("no plan: " + r.body);
    return done["plan"];
  }

  std::string move_body(const Json& plan) const {
    return json_dumps(Json{{"plan", plan}, {"mode", "move"}, {"destination", out.string()}});
  }

  std::size_t journal_lines() const {
    std::ifstream in(out / ".nimbrel" / "journal.jsonl");
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

  // Starts a move of `plan`, kills the service once the journal has `lines` lines (or
  // the run ends first), and starts the service again.
  void move_and_kill(const Json& plan, std::size_t lines) {
    Socket s(service->port);
    s.send_all(build_request("POST", "/api/plan/execute", move_body(plan), {}, service->port));
    std::string raw;
    while (journal_lines() < lines && raw.find("\"status\": \"done\"") == std::string::npos) {
      const std::string part = s.read_some();
      if (part.empty()) break;
      raw += part;
    }
    service->kill_now();
    service = start_service(dir.path());
  }
};

TEST(SafetyBinary, MovesKilledAtRandomAndContinuedFromFreshPlansRenameAndSplitNothing) {
  UnitLibrary lib;
  if (!lib.begin(60)) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const Json first = lib.generate();
  ASSERT_EQ(first.size(), 180u) << first;  // each photo with its two companions
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill points drawn with seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Three kills at random points of the journal (two lines per file and a few folder
  // lines), each followed by a plan made afresh, as Continue makes it.
  Json plan = first;
  for (int round = 0; round < 3; ++round) {
    const std::size_t at = lib.journal_lines() + 1 + rng() % 120;
    lib.move_and_kill(plan, at);
    plan = lib.generate();
  }
  auto r = request(lib.service->port, "POST", "/api/plan/execute", lib.move_body(plan));
  Json end = last_event(r.body);
  ASSERT_EQ(end["status"], "done") << r.body;
  EXPECT_EQ(end["errors"], 0) << r.body;

  // Every file where the first plan put it, whole, under its planned name: no "_1", no
  // companion apart from its photo; nothing left at the old place, nothing else below
  // the output folder.
  std::set<std::string> expected;
  for (const auto& [key, dest] : first.items()) {
    const std::string source = key.starts_with("__with__") ? key.substr(key.rfind("__") + 2) : key;
    ASSERT_TRUE(lib.original.contains(source)) << key;
    EXPECT_FALSE(fs::exists(source)) << source;
    EXPECT_EQ(md5_of_file(dest.get<std::string>()), lib.original[source]) << dest;
    expected.insert(dest.get<std::string>());
  }
  std::set<std::string> placed;
  for (const auto& [rel, md5] : hashes(lib.out)) {
    if (!rel.starts_with(".nimbrel")) placed.insert((lib.out / rel).string());
  }
  EXPECT_EQ(placed, expected);

  // A second Generate and Move into the finished folder places nothing new.
  plan = lib.generate();
  r = request(lib.service->port, "POST", "/api/plan/execute", lib.move_body(plan));
  end = last_event(r.body);
  EXPECT_EQ(end["status"], "done") << r.body;
  EXPECT_EQ(end["done"], 0) << r.body;
  placed.clear();
  for (const auto& [rel, md5] : hashes(lib.out)) {
    if (!rel.starts_with(".nimbrel")) placed.insert((lib.out / rel).string());
  }
  EXPECT_EQ(placed, expected);
}

TEST(SafetyBinary, KillDuringAMoveThenUndoBringsEveryFileBack) {
  KilledMove move;
  if (!move.begin()) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const Json end = move.undo();
  EXPECT_EQ(end["left"], 0) << end;
  EXPECT_FALSE(end.contains("unreadable")) << end;
  move.expect_all_back();
}

}  // namespace
}  // namespace nimbrel::testing
