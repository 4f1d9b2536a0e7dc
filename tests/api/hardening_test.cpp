// Hostile requests over real sockets: whatever arrives, the service answers with a
// client error and keeps serving, and no request holds the others. Each test below
// reproduces a fault that an outside probe once found in the service.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json parse(const std::string& text) { return json_parse(text); }

void expect_still_serving(const TestServer& server) {
  EXPECT_EQ(request(server.port(), "GET", "/api/people").status, 200);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// --- JSON nesting ---

TEST(Hardening, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
  TestServer server;
  // A plan value nested 25,000 deep once overflowed the stack of the JSON writer.
  auto r = request(server.port(), "POST", "/api/plan/execute",
                   "{\"plan\": {\"/a.jpg\": " + nested_arrays(25000) + "}}");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(parse(r.body)["detail"].get<std::string>().find("deeper than 512 levels"),
            std::string::npos)
      << r.body;

  // One lone surrogate escape plus a deep array under a key no route reads once sent the
  // surrogate restore into unbounded recursion while the body was checked.
  const std::string hostile = "{\"name\": \"\\udc80\", \"ignored\": " + nested_arrays(100000) + "}";
  for (const char* target :
       {"/api/scan/start", "/api/people/rename", "/api/events/rename", "/api/duplicates/keep",
        "/api/plan/generate", "/api/plan/execute", "/api/photos/move-event"}) {
    r = request(server.port(), "POST", target, hostile);
    EXPECT_EQ(r.status, 400) << target << " " << r.body;
    expect_still_serving(server);
  }

  // Nesting within the limit is fine, under an ignored key too.
  r = request(server.port(), "POST", "/api/duplicates/keep",
              "{\"keep_ids\": [], \"note\": \"\\udc80\", \"x\": " + nested_arrays(500) + "}");
  EXPECT_EQ(r.status, 200) << r.body;
}

// --- Paths and names that the file system cannot take ---

TEST(Hardening, NulInAPathOrNameIsRefusedAndNothingIsStored) {
  TestServer server;
  const TempDir work;
  server.catalogue().run_blocking([](Connection& c) {
    c.execute(
        "INSERT INTO events (id, name, category, photo_count) VALUES (1, 'Ljeto', 'beach', 3)");
    c.execute("INSERT INTO people (id, name, face_count) VALUES (1, 'Ana', 2)");
  });
  const std::string source = (work.path() / "a.jpg").string();
  write_file(source, "jpeg");
  const std::string out = (work.path() / "out").string();
  const std::string nul("\0", 1);

  const struct {
    const char* target;
    Json body;
    const char* in_detail;
  } cases[] = {
      {"/api/events/rename", Json{{"id", 1}, {"name", "x" + nul + "y"}}, "body.name"},
      {"/api/people/rename", Json{{"id", 1}, {"name", nul}}, "body.name"},
      {"/api/scan/start", Json{{"folder_path", "/tmp" + nul + "/etc"}}, "body.folder_path"},
      {"/api/plan/generate", Json{{"output_path", out + nul}}, "body.output_path"},
      {"/api/plan/execute", Json{{"plan", Json{{"/etc/hostname" + nul, out + "/h"}}}},
       "the source path"},
      {"/api/plan/execute", Json{{"plan", Json{{source, out + "/b" + nul + "c.jpg"}}}},
       "the destination path"},
      {"/api/plan/execute",
       Json{{"plan", Json{{source, out + "/b.jpg"}}}, {"destination", out + nul}},
       "body.destination"},
      {"/api/plan/undo", Json{{"destination", out + nul}}, "destination"},
      {"/api/plan/journal", Json{{"destination", out + nul}}, "destination"},
  };
  for (const auto& c : cases) {
    const auto r = request(server.port(), "POST", c.target, json_dumps(c.body));
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    const std::string detail = parse(r.body)["detail"].get<std::string>();
    EXPECT_NE(detail.find(c.in_detail), std::string::npos) << detail;
    EXPECT_NE(detail.find("NUL"), std::string::npos) << detail;
  }

  const auto names = server.catalogue().run_blocking([](Connection& c) {
    return c.query_one(
        "SELECT (SELECT name FROM events WHERE id = 1) AS event, "
        "(SELECT name FROM people WHERE id = 1) AS person, "
        "(SELECT COUNT(*) FROM scan_sessions) AS sessions");
  });
  EXPECT_EQ(names["event"], "Ljeto");
  EXPECT_EQ(names["person"], "Ana");
  EXPECT_EQ(names["sessions"], 0);
  EXPECT_FALSE(fs::exists(out));  // nothing copied, no folder made
  expect_still_serving(server);
}

// --- Large bodies do not hold other requests ---

// Bytes that the service has not yet read from the connection whose client end is
// `client`. The service runs in this process, so its end of the connection is one of
// this process's descriptors.
int unread_by_service(const Socket& client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        peer.sin_family != AF_INET || peer.sin_port != mine.sin_port ||
        peer.sin_addr.s_addr != mine.sin_addr.s_addr)
      continue;
    int unread = 0;
    ::ioctl(fd, FIONREAD, &unread);
    return unread;
  }
  return -1;
}

int unsent_by_client(const Socket& client) {
  int unsent = 0;
  ::ioctl(client.fd(), SIOCOUTQ, &unsent);
  return unsent;
}

// A plan of about 100 MB whose sources do not exist, so that carrying it out costs
// nothing but a failed open per entry.
std::string huge_plan_body(const fs::path& out) {
  std::string body = "{\"mode\": \"copy\", \"plan\": {";
  const std::string dest_root = (out / "2019").string();
  char entry[512];
  for (int i = 0; body.size() < (100u << 20); ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s\"/nonexistent-nimbrel-library/2019/summer/IMG_%07d.jpg\": "
                  "\"%s/Ljeto na moru/IMG_%07d.jpg\"",
                  i == 0 ? "" : ", ", i, dest_root.c_str(), i);
    body += entry;
  }
  body += "}}";
  return body;
}

TEST(Hardening, SmallRequestsAreAnsweredWhileAHugePlanIsReadParsedAndStarted) {
  TestServer server;
  const TempDir work;
  const std::string body = huge_plan_body(work.path() / "out");
  const std::string head =
      "POST /api/plan/execute HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  Socket big(server.port());
  big.set_receive_timeout(600);

  // While the body is still arriving.
  big.send_all(head + body.substr(0, body.size() / 2));
  EXPECT_EQ(request(server.port(), "GET", "/api/people").status, 200);

  // Once the service has read the whole body, it parses and checks it. Every reply is
  // numbered in the order it arrives.
  big.send_all(body.substr(body.size() / 2));
  while (unsent_by_client(big) != 0 || unread_by_service(big) > 0) std::this_thread::sleep_for(1ms);
  std::atomic<int> arrivals{0};
  int huge_reply_arrived = 0;
  std::promise<void> started;
  std::string stream;
  std::thread reader([&] {
    std::string part = big.read_some();
    huge_reply_arrived = ++arrivals;
    bool signalled = false;
    for (; !part.empty(); part = big.read_some()) {
      stream += part;
      if (!signalled && stream.find("\"status\": \"executing\"") != std::string::npos) {
        started.set_value();
        signalled = true;
      }
    }
    if (!signalled) started.set_value();
  });
  const auto small = request(server.port(), "GET", "/api/people");
  const int small_reply_arrived = ++arrivals;
  EXPECT_EQ(small.status, 200);

  // Once its execution has started, the cancel request gets through as well.
  started.get_future().wait();
  EXPECT_EQ(request(server.port(), "POST", "/api/plan/cancel").status, 200);
  reader.join();

  EXPECT_LT(small_reply_arrived, huge_reply_arrived);
  const auto reply = parse_reply(stream);
  EXPECT_EQ(reply.status, 200);
  const auto lines = data_lines(reply.body);
  ASSERT_GE(lines.size(), 2u) << reply.body.substr(0, 300);
  EXPECT_EQ(parse(lines.front())["status"], "executing");
  EXPECT_EQ(parse(lines.back())["status"], "cancelled") << lines.back();
  expect_still_serving(server);
}

TEST(Hardening, BodiesThatWouldTakeFarMoreMemoryThanTheirSizeAreRefused) {
  TestServer server;
  // Two bytes of text per empty list, each of which takes dozens of bytes to hold.
  std::string body = "{\"keep_ids\": [], \"x\": [";
  for (int i = 0; i < 2'000'000; ++i) body += i == 0 ? "[]" : ",[]";
  body += "]}";
  const auto r = request(server.port(), "POST", "/api/duplicates/keep", body);
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  expect_still_serving(server);
}

// --- File work happens on the worker pool, not on the loop ---

// To see on which thread the service touches the disk, the loop thread is given a
// working folder of its own (unshare(CLONE_FS) on that thread only), while the pool's
// threads keep the process's. Below /proc/thread-self/cwd, a path then names one file
// when the pool looks it up and another when the loop does.
const std::string HERE = "/proc/thread-self/cwd/";

class FileWorkOnThePool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(loop_dir_.path());
    previous_ = fs::current_path();
    fs::current_path(pool_dir_.path());
    const auto r = request(server_.port(), "POST", "/test/loop-folder",
                           json_dumps(Json{{"folder_path", loop_dir_.path().string()}}));
    if (r.status != 200) GTEST_SKIP() << "no folder of its own for the loop thread: " << r.body;
  }
  void TearDown() override { fs::current_path(previous_); }

  static void add_routes(Router& r) {
    r.add(Route{"POST",
                "/test/loop-folder",
                "test_loop_folder",
                {},
                Body::scan_request,
                false,
                [](Services&, const RequestInfo&, const Args& args) -> Task<Response> {
                  const std::string folder = args.body["folder_path"].get<std::string>();
                  if (::unshare(CLONE_FS) != 0 || ::chdir(folder.c_str()) != 0)
                    co_return error_reply(500, std::strerror(errno));
                  co_return error_reply(200, "the loop has its own working folder");
                }});
  }

  std::int64_t add_photo(const std::string& path) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, taken_at) VALUES (?, ?, '2020-06-01T10:00:00')",
          {path, path});
      return c.last_insert_rowid();
    });
  }

  TempDir pool_dir_, loop_dir_;
  TestServer server_{add_routes};
  fs::path previous_;
};

TEST_F(FileWorkOnThePool, ScanStartLooksForTheFolderOnThePool) {
  fs::create_directories(pool_dir_.path() / "library");
  const auto r = request(server_.port(), "POST", "/api/scan/start",
                         json_dumps(Json{{"folder_path", HERE + "library"}}));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(FileWorkOnThePool, DeletePhotoRemovesTheFileOnThePool) {
  write_file(pool_dir_.path() / "victim.jpg", "pool's");
  write_file(loop_dir_.path() / "victim.jpg", "loop's");
  const auto id = add_photo(HERE + "victim.jpg");
  const auto r = request(server_.port(), "DELETE", "/api/photos/" + std::to_string(id));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(pool_dir_.path() / "victim.jpg"));
  EXPECT_TRUE(fs::exists(loop_dir_.path() / "victim.jpg"));
}

TEST_F(FileWorkOnThePool, PlanGenerationTestsExistenceOnThePool) {
  write_file(pool_dir_.path() / "seen-by-pool.jpg", "x");
  write_file(loop_dir_.path() / "seen-by-loop.jpg", "x");
  add_photo(HERE + "seen-by-pool.jpg");
  add_photo(HERE + "seen-by-loop.jpg");
  const auto r = request(server_.port(), "POST", "/api/plan/generate",
                         json_dumps(Json{{"output_path", "/out"}}));
  ASSERT_EQ(r.status, 200);
  const Json done = parse(data_lines(r.body).back());
  ASSERT_EQ(done["status"], "done") << done.dump();
  std::vector<std::string> sources;
  for (const auto& [key, dest] : done["plan"].items()) sources.push_back(key);
  EXPECT_EQ(sources, std::vector<std::string>{HERE + "seen-by-pool.jpg"});
}

// --- Malformed HTTP ---

TEST(Hardening, MalformedRequestsGetAClientErrorAndTheConnectionCloses) {
  TestServer server;
  const std::string nul("\0", 1);
  const std::string host = "Host: localhost\r\n";
  const std::string post = "POST /api/plan/cancel HTTP/1.1\r\n" + host;
  const struct {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad method character", "GE(T / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad version text", "GET / HTTX/1.1\r\n" + host + "\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\n" + host + "\r\n", 400},
      {"70 KB header",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"100 KB URL", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"10 KB URL", "GET /api/people?" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       414},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"overflowing chunk size",
       post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nab\r\n0\r\n\r\n", 400},
      {"length then chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}}", 400},
      {"length list", post + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"NUL in a header", "GET /api/people HTTP/1.1\r\n" + host + "X-A: a" + nul + "b\r\n\r\n",
       400},
      {"two Host headers", "GET /api/people HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"Host with junk after an address", "GET /api/people HTTP/1.1\r\nHost: [::1]junk\r\n\r\n",
       400},
      {"Host with a bad port", "GET /api/people HTTP/1.1\r\nHost: localhost:80x\r\n\r\n", 400},
      {"Host with a path", "GET /api/people HTTP/1.1\r\nHost: localhost/x\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET /api/people HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Socket s(server.port());
    s.set_receive_timeout(30);
    s.send_all(c.raw);
    const std::string raw = s.read_all();  // to the end: the service closes the connection
    ASSERT_FALSE(raw.empty()) << c.name << ": no reply";
    auto reply = parse_reply(raw);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << raw.substr(0, 200);
    EXPECT_EQ(reply.headers["connection"], "close") << c.name;
    EXPECT_TRUE(parse(reply.body).contains("detail")) << c.name << ": " << reply.body;
  }
  // Well-formed neighbours of those cases still pass.
  for (const std::string& raw : std::vector<std::string>{
           "GET /api/people HTTP/1.0\r\n\r\n",
           "GET /api/people HTTP/1.1\r\nHost: [::1]:8000\r\nConnection: close\r\n\r\n",
           "GET /api/people HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
           post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"}) {
    Socket s(server.port());
    s.set_receive_timeout(30);
    s.send_all(raw);
    const std::string reply = s.read_all();
    ASSERT_FALSE(reply.empty()) << raw;
    EXPECT_EQ(parse_reply(reply).status, 200) << raw;
  }
  expect_still_serving(server);
}

}  // namespace
}  // namespace nimbrel::testing
