// The real executable: flags, start-up lines, refusal to start without a catalogue, and
// a clean stop on SIGTERM whatever it is doing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "api/http_client.h"
#include "api/test_server.h"
#include "clip_models_dir.h"
#include "common/json_text.h"
#include "imaging/image_io.h"

namespace nimbrel::testing {
namespace {

struct Process {
  pid_t pid = -1;
  int out = -1;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads standard output until `lines` line feeds arrived or the process ended.
  std::string read_lines(int lines) {
    std::string text;
    char c;
    while (lines > 0 && ::read(out, &c, 1) == 1) {
      text += c;
      if (c == '\n') --lines;
    }
    return text;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // As wait_exit, but a process still there after a minute is killed and reads as -2:
  // a stop that hangs fails the test instead of holding it.
  int wait_exit_or_kill() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    wait_exit();
    return -2;
  }
};

std::unique_ptr<Process> start(const std::vector<std::string>& args) {
  const char* binary = std::getenv("NIMBREL_BINARY");
  if (!binary) return nullptr;
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  auto p = std::make_unique<Process>();
  p->pid = ::fork();
  if (p->pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  p->out = fds[0];
  return p;
}

TEST(Binary, PrintsStartUpLinesThenServes) {
  TempDir dir;
  const auto port = free_port();
  write_file(dir.path() / "web" / "index.html",
             "<script>const API = 'http://localhost:8000';</script>");
  // A relative --db is reported as the absolute path it resolves to.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto p = start({"--port", std::to_string(port), "--db", "cat.db", "--frontend-dir",
                  (dir.path() / "web").string()});
  std::filesystem::current_path(cwd);
  if (!p) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  EXPECT_EQ(p->read_lines(2), "[DB] Initialized at " + (dir.path() / "cat.db").string() +
                                  "\n[Nimbrel] Server spreman.\n");
  const auto r = request(port, "GET", "/", "", {{"Host", "localhost:" + std::to_string(port)}});
  EXPECT_EQ(r.body,
            "<script>const API = 'http://localhost:" + std::to_string(port) + "';</script>");
  // Idle OpenMP threads sleep in the service unless the user said otherwise.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    std::ifstream in("/proc/" + std::to_string(p->pid) + "/environ");
    std::string entry;
    bool passive = false;
    while (std::getline(in, entry, '\0')) passive = passive || entry == "OMP_WAIT_POLICY=PASSIVE";
    EXPECT_TRUE(passive);
  }
}

TEST(Binary, CatalogueThatCannotBeCreatedStopsTheProcess) {
  TempDir dir;
  auto p = start(
      {"--port", std::to_string(free_port()), "--db", (dir.path() / "missing" / "x.db").string()});
  if (!p) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const std::string output = p->read_lines(5);
  EXPECT_NE(p->wait_exit(), 0);
  EXPECT_NE(output.find("Cannot open the catalogue"), std::string::npos) << output;
  EXPECT_EQ(output.find("Server spreman"), std::string::npos);
}

void write_jpeg(const std::filesystem::path& p, int shade) {
  init_vips();
  vips::VImage img = vips::VImage::black(24, 16, vips::VImage::option()->set("bands", 3)) + shade;
  std::filesystem::create_directories(p.parent_path());
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

struct Catalogued {
  std::string integrity;
  std::int64_t photos = -1;
  std::int64_t sessions = -1;
};

Catalogued look_into(const std::filesystem::path& db_path) {
  sqlite3* raw = nullptr;
  Catalogued out;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return out;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  const auto text = [&db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return value;
  };
  out.integrity = text("PRAGMA integrity_check");
  out.photos = std::stoll("0" + text("SELECT COUNT(*) FROM photos"));
  out.sessions = std::stoll("0" + text("SELECT COUNT(*) FROM scan_sessions"));
  return out;
}

// SIGTERM while a progress stream runs, for each kind of stream: the job stops at its
// next step, the process exits 0, and the catalogue is whole, holds what was committed,
// and has its log folded back into the file. (Whether the stream's last event says why
// depends on the step ending within the grace period, so it is not asserted.)
TEST(Binary, SigtermDuringAStreamIsACleanStop) {
  constexpr int PHOTOS = 300;
  const auto shared = test::clip_shared_dir();
  struct Case {
    const char* what;
    bool needs_models;
    bool scanned_first;
    // The stream's request, given the photos folder and the output folder.
    std::function<std::string(unsigned short, const std::filesystem::path&,
                              const std::filesystem::path&)>
        request;
    std::int64_t photos_after;  // -1: whatever the scan reached
  };
  const Case cases[] = {
      {"scan", false, false,
       [](unsigned short port, const std::filesystem::path& photos, const std::filesystem::path&) {
         const auto r = request(port, "POST", "/api/scan/start",
                                json_dumps(Json{{"folder_path", photos.string()}}));
         const auto id = json_parse(r.body).at("session_id").get<std::int64_t>();
         return build_request("GET", "/api/scan/progress/" + std::to_string(id), "", {}, port);
       },
       -1},
      {"analysis", true, true,
       [](unsigned short port, const std::filesystem::path&, const std::filesystem::path&) {
         return build_request("GET", "/api/analyze/start", "", {}, port);
       },
       PHOTOS},
      {"copy", false, true,
       [](unsigned short port, const std::filesystem::path& photos,
          const std::filesystem::path& out) {
         Json plan = Json::object();
         for (int i = 0; i < PHOTOS; ++i) {
           const std::string name = "p" + std::to_string(i) + ".jpg";
           plan[(photos / name).string()] = (out / name).string();
         }
         const Json body{{"plan", plan}, {"mode", "copy"}, {"destination", out.string()}};
         return build_request("POST", "/api/plan/execute", json_dumps(body), {}, port);
       },
       PHOTOS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_models && !shared) {
      std::cout << "[ SKIPPED  ] the " << c.what << " case: " << test::NO_CLIP_SHARED_DIR
                << std::endl;
      continue;
    }
    TempDir dir;
    const auto photos = dir.path() / "photos";
    for (int i = 0; i < PHOTOS; ++i)
      write_jpeg(photos / ("p" + std::to_string(i) + ".jpg"), i % 250);
    const auto models = dir.path() / "models";
    if (c.needs_models) {
      std::filesystem::create_directories(models);
      std::filesystem::copy_file(*shared / "test-models" / "tiny-clip" / "ViT-B-32.pt",
                                 models / "ViT-B-32.pt");
      std::filesystem::copy_file(*shared / "models" / "bpe_simple_vocab_16e6.txt.gz",
                                 models / "bpe_simple_vocab_16e6.txt.gz");
    }
    write_file(dir.path() / "web" / "index.html", "<html></html>");
    const auto port = free_port();
    const auto db_path = dir.path() / "cat.db";
    auto p = start({"--port", std::to_string(port), "--db", db_path.string(), "--frontend-dir",
                    (dir.path() / "web").string(), "--models-dir", models.string()});
    if (!p) GTEST_SKIP() << "NIMBREL_BINARY is not set";
    ASSERT_NE(p->read_lines(2).find("Server spreman"), std::string::npos);

    if (c.scanned_first) {
      const auto r = request(port, "POST", "/api/scan/start",
                             json_dumps(Json{{"folder_path", photos.string()}}));
      const auto id = json_parse(r.body).at("session_id").get<std::int64_t>();
      request(port, "GET", "/api/scan/progress/" + std::to_string(id));
    }
    Socket stream(port);
    stream.set_receive_timeout(60);
    stream.send_all(c.request(port, photos, dir.path() / "out"));
    std::string raw;
    while (raw.find("data: ") == std::string::npos) {
      const std::string part = stream.read_some();
      ASSERT_FALSE(part.empty()) << "the stream ended before its first event: " << raw;
      raw += part;
    }
    ASSERT_EQ(::kill(p->pid, SIGTERM), 0);
    raw += stream.read_all();  // ends when the service closes the connection
    EXPECT_EQ(p->wait_exit_or_kill(), 0) << p->read_lines(1000);

    const Catalogued after = look_into(db_path);
    EXPECT_EQ(after.integrity, "ok");
    EXPECT_EQ(after.sessions, 1);
    if (c.photos_after >= 0) {
      EXPECT_EQ(after.photos, c.photos_after);
    } else {
      EXPECT_LE(after.photos, PHOTOS);
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
