// The HTTP frame over real sockets: route table answers, validation before handlers,
// static files, the root page, loopback-only access, and the progress stream procedure
// driven by small jobs of the tests' own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/errors.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

Json parse(const std::string& text) { return json_parse(text); }

TEST(Frame, ScanStartSessionAndValidation) {
  TestServer server;
  const TempDir photos;
  const std::string folder = photos.path().string() + "//sub/./";
  std::filesystem::create_directories(photos.path() / "sub");

  auto r =
      request(server.port(), "POST", "/api/scan/start", json_dumps(Json{{"folder_path", folder}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json started = parse(r.body);
  EXPECT_EQ(started["folder"], photos.path().string() + "/sub");
  const auto id = started["session_id"].get<std::int64_t>();

  r = request(server.port(), "GET", "/api/session/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  const Json session = parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : session.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "folder_path", "total_files", "scanned",
                                            "processed", "status", "started_at", "finished_at"}));
  EXPECT_EQ(session["folder_path"], folder);  // stored exactly as received
  EXPECT_EQ(session["status"], "pending");
  EXPECT_TRUE(session["finished_at"].is_null());

  // A regular file is no folder to scan.
  write_file(photos.path() / "one.jpg", "x");
  r = request(server.port(), "POST", "/api/scan/start",
              json_dumps(Json{{"folder_path", (photos.path() / "one.jpg").string()}}));
  EXPECT_EQ(r.status, 400);

  const std::string missing = (photos.path() / "nope").string();
  r = request(server.port(), "POST", "/api/scan/start", json_dumps(Json{{"folder_path", missing}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r.body)["detail"], "Folder ne postoji: " + missing);

  for (const char* path : {"/api/session/999", "/api/scan/progress/999"}) {
    r = request(server.port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(parse(r.body)["detail"], "Session ne postoji");
  }
  // Only the good session was created.
  const auto count = server.catalogue().run_blocking([](Connection& c) {
    return c.query_one("SELECT COUNT(*) AS n FROM scan_sessions")["n"].get<int>();
  });
  EXPECT_EQ(count, 1);
}

TEST(Frame, RefusesWhatDoesNotFitBeforeTheHandler) {
  TestServer server;
  const struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/api/scan/start", "not json", 422},
      {"POST", "/api/scan/start", "[1, 2]", 422},
      {"POST", "/api/scan/start", "{}", 422},
      {"POST", "/api/scan/start", "{\"folder_path\": 5}", 422},
      {"POST", "/api/scan/start", "", 422},
      {"POST", "/api/people/rename", "{\"id\": \"abc\", \"name\": \"x\"}", 422},
      {"POST", "/api/people/rename", "{\"id\": 1.5, \"name\": \"x\"}", 422},
      {"POST", "/api/people/rename", "{\"name\": \"x\"}", 422},
      {"POST", "/api/events/rename", "{\"id\": 3}", 422},
      {"POST", "/api/plan/generate", "{\"output_path\": \"/tmp\", \"options\": []}", 422},
      {"POST", "/api/plan/execute", "{\"mode\": \"copy\"}", 422},
      {"POST", "/api/duplicates/keep", "\"text\"", 422},
      {"GET", "/api/session/abc", "", 422},
      {"GET", "/api/session/1.0", "", 422},
      {"GET", "/api/events/3/photos?limit=ten", "", 422},
      {"GET", "/api/thumb/photo/1?size=big", "", 422},
      {"GET", "/api/nothing/here", "", 404},
      {"GET", "/api/events/3", "", 404},
      {"PUT", "/api/people", "", 405},
      {"GET", "/api/scan/start", "", 405},
      {"DELETE", "/api/events", "", 405},
  };
  for (const auto& c : cases) {
    const auto r = request(server.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(parse(r.body).contains("detail")) << r.body;
  }
  // Whole numbers are read from text and whole reals, as the declarations allow.
  EXPECT_EQ(request(server.port(), "POST", "/api/people/rename", "{\"id\": \"7\", \"name\": \"A\"}")
                .status,
            200);
  EXPECT_EQ(
      request(server.port(), "POST", "/api/people/rename", "{\"id\": 7.0, \"name\": \"A\"}").status,
      200);
  EXPECT_EQ(request(server.port(), "GET", "/api/events/-1/photos?limit=-5").status, 200);
}

TEST(Frame, OversizedBodyIsRefused) {
  TestServer server;
  Socket s(server.port());
  s.send_all(
      "POST /api/scan/start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300000000\r\n\r\n{");
  std::string raw;
  for (std::string part = s.read_some(); !part.empty(); part = s.read_some()) raw += part;
  EXPECT_EQ(parse_reply(raw).status, 413);
}

TEST(Frame, StaticFilesStayInsideTheFrontendFolder) {
  TestServer server;
  write_file(server.frontend() / "app.js", "console.log(1);");
  write_file(server.frontend() / "css" / "site.css", "body{}");
  write_file(server.root() / "secret.txt", "secret");
  std::filesystem::create_symlink(server.root() / "secret.txt", server.frontend() / "link.txt");
  std::filesystem::create_directories(server.frontend() / "folder");

  auto r = request(server.port(), "GET", "/static/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1);");
  EXPECT_NE(r.headers["content-type"].find("javascript"), std::string::npos);
  EXPECT_EQ(request(server.port(), "GET", "/static/css/site.css").body, "body{}");

  for (const char* target :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/css/%2E%2E/../secret.txt",
        "/static//etc/passwd", "/static/link.txt", "/static/folder", "/static/folder/",
        "/static/missing.js", "/static/"}) {
    r = request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

TEST(Frame, RootPageNamesTheRequestsPort) {
  TestServer server;
  auto r = request(server.port(), "GET", "/");
  EXPECT_EQ(parse(r.body)["message"], "Nimbrel API running");

  const std::string page =
      "<html>\xc4\x8d\r\n<script>const API = 'http://localhost:8000';\nx = \"const API = "
      "'http://localhost:8000';\"</script>";
  write_file(server.frontend() / "index.html", page);
  r = request(server.port(), "GET", "/", "", {{"Host", "localhost:9000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_EQ(r.body,
            "<html>\xc4\x8d\r\n<script>const API = 'http://localhost:9000';\nx = \"const API = "
            "'http://localhost:9000';\"</script>");
  r = request(server.port(), "GET", "/", "", {{"Host", "localhost"}});
  EXPECT_EQ(r.body, page);  // no port named: 8000, so nothing changes

  // A page without the exact declaration is served unchanged; the page is read anew each time.
  write_file(server.frontend() / "index.html", "const API = \"http://localhost:8000\";");
  r = request(server.port(), "GET", "/", "", {{"Host", "127.0.0.1:9000"}});
  EXPECT_EQ(r.body, "const API = \"http://localhost:8000\";");
}

TEST(Frame, OnlyLoopbackNamesAndOriginsReachTheService) {
  TestServer server;
  EXPECT_EQ(
      request(server.port(), "GET", "/api/people", "", {{"Host", "evil.example:8000"}}).status,
      403);
  EXPECT_EQ(request(server.port(), "GET", "/api/people", "", {{"Host", "127.0.0.1:8000"}}).status,
            200);
  EXPECT_EQ(request(server.port(), "GET", "/api/people", "", {{"Host", "[::1]:8000"}}).status, 200);

  auto r = request(server.port(), "GET", "/api/people", "", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(
      request(server.port(), "POST", "/api/plan/cancel", "", {{"Origin", "https://evil.example"}})
          .status,
      403);
  EXPECT_EQ(request(server.port(), "GET", "/api/people", "", {{"Origin", "null"}}).status, 403);

  r = request(server.port(), "OPTIONS", "/api/plan/execute", "",
              {{"Origin", "http://127.0.0.1:8000"},
               {"Access-Control-Request-Method", "POST"},
               {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1:8000");
  EXPECT_NE(r.headers["access-control-allow-methods"].find("POST"), std::string::npos);
  EXPECT_EQ(r.headers["access-control-allow-headers"], "content-type");

  // A state-changing GET fired by another site without CORS (an <img> tag) is refused.
  EXPECT_EQ(request(server.port(), "GET", "/api/duplicates/detect", "",
                    {{"Sec-Fetch-Site", "cross-site"}})
                .status,
            403);
  EXPECT_EQ(
      request(server.port(), "GET", "/api/people", "", {{"Sec-Fetch-Site", "cross-site"}}).status,
      200);
}

// Framed by another site, the page's clicks could be made the user's own: every reply,
// the page's and the routes', forbids framing and type sniffing.
TEST(Frame, NoReplyMayBeFramedOrSniffed) {
  TestServer server;
  for (const char* target : {"/", "/api/status", "/api/people"}) {
    SCOPED_TRACE(target);
    auto r = request(server.port(), "GET", target);
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  }
}

TEST(Frame, PlanCancelAlwaysAnswersOk) {
  TestServer server;
  for (int i = 0; i < 2; ++i) {
    const auto r = request(server.port(), "POST", "/api/plan/cancel");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": true, "message": "Cancel requested."})");
  }
}

TEST(Frame, CatalogueLockedTooLongIsA500AndServiceGoesOn) {
  TestServer server;
  Connection holder(server.root() / "nimbrel.db");
  holder.execute_script("BEGIN EXCLUSIVE");
  auto r = request(server.port(), "POST", "/api/people/rename", R"({"id": 1, "name": "x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse(r.body)["detail"],
            "The catalogue " + (server.root() / "nimbrel.db").string() +
                " stayed locked by another program for 20 seconds (database is locked); close "
                "the other program using it, then run this step again");
  holder.execute_script("ROLLBACK");
  EXPECT_EQ(request(server.port(), "GET", "/api/people").status, 200);
}

// --- The progress stream procedure, with jobs of the tests' own. ---

std::atomic<bool> g_headers_seen{false};
// Set by the writer job however it ends, a returning job or one unwound by ClientGone.
std::atomic<bool> g_writer_ended{false};
// Set once the job's large event has been sent.
std::atomic<bool> g_large_sent{false};
std::vector<std::chrono::steady_clock::time_point>
    g_emit_times;  // touched on the loop, read after the stream

// Events are built outside the coroutines: g++ 12 trips over string-literal
// initialisers inside coroutine bodies.
Json count_event(std::int64_t i) {
  Json e = Json::object();
  e["status"] = "step";
  e["i"] = i;
  e["message"] =
      "\xc4\x8c"
      "ekam\n";
  e["percent"] = round_to(100.0 * static_cast<double>(i) / 3.0, 1);
  return e;
}

Json status_event(const std::string& status) {
  Json e = Json::object();
  e["status"] = status;
  return e;
}

// An event whose list is larger than the stream writes out on the loop.
Json large_event() {
  Json e = status_event("done");
  Json items = Json::array();
  for (int i = 0; i < 20000; ++i)
    items.push_back("/library/2019/IMG_" + std::to_string(i) + ".jpg");
  e["plan"] = std::move(items);
  return e;
}

Json wrote_event(int i) {
  Json e = status_event("wrote");
  e["i"] = i;
  return e;
}

void add_test_jobs(Router& r) {
  auto add_stream = [&r](std::string pattern,
                         std::function<Task<>(EventSink&, const Args&, Services&)> job) {
    r.add(Route{"GET",
                std::move(pattern),
                "test_job",
                {},
                Body::none,
                false,
                [job](Services& services, const RequestInfo&, const Args& args) -> Task<Response> {
                  co_return stream_reply(
                      [job, &services, args](EventSink& out) { return job(out, args, services); });
                }});
  };
  // A handler that fails with the error kind numbered {k}, as an engine below it would.
  r.add(Route{"GET",
              "/test/error/{k}",
              "test_error",
              {},
              Body::none,
              false,
              [](Services&, const RequestInfo&, const Args& args) -> Task<Response> {
                throw Error(static_cast<ErrorKind>(args.integer("k")), "Nema toga");
                co_return bare_reply(200);
              }});
  add_stream("/test/count/{n}", [](EventSink& out, const Args& args, Services&) -> Task<> {
    const auto n = args.integer("n");
    for (std::int64_t i = 1; i <= n; ++i) {
      const Json e = count_event(i);
      g_emit_times.push_back(std::chrono::steady_clock::now());
      co_await out.emit(e);
    }
  });
  add_stream("/test/fail/{n}", [](EventSink& out, const Args& args, Services&) -> Task<> {
    const Json e = status_event("step");
    for (std::int64_t i = 0; i < args.integer("n"); ++i) co_await out.emit(e);
    throw std::runtime_error("Folder ne postoji: /x");
  });
  add_stream("/test/headers-first", [](EventSink& out, const Args&, Services&) -> Task<> {
    for (int i = 0; i < 500 && !g_headers_seen; ++i) co_await sleep_for(10ms);
    const Json e = status_event(g_headers_seen ? "after-headers" : "timeout");
    co_await out.emit(e);
  });
  add_stream("/test/large", [](EventSink& out, const Args&, Services&) -> Task<> {
    const Json before = status_event("before");
    co_await out.emit(before);
    const Json large = large_event();
    co_await out.emit(large);
    g_large_sent = true;
  });
  add_stream("/test/writer", [](EventSink& out, const Args&, Services& services) -> Task<> {
    struct Ended {
      ~Ended() { g_writer_ended = true; }
    } ended;
    for (int i = 0; i < 200; ++i) {
      const std::string folder = "row " + std::to_string(i);
      co_await services.catalogue.create_session(folder);
      const Json e = wrote_event(i);
      co_await out.emit(e);
    }
  });
}

TEST(Frame, ErrorKindsBecomeStatusesOnlyAtTheServer) {
  TestServer server(add_test_jobs);
  const std::pair<ErrorKind, int> cases[] = {{ErrorKind::not_found, 404},
                                             {ErrorKind::invalid_input, 400},
                                             {ErrorKind::conflict, 409},
                                             {ErrorKind::io, 500}};
  for (const auto& [kind, status] : cases) {
    const auto r =
        request(server.port(), "GET", "/test/error/" + std::to_string(static_cast<int>(kind)));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(parse(r.body), Json({{"detail", "Nema toga"}}));
  }
}

TEST(ProgressStream, FramesEventsWithHeadersAndPauses) {
  TestServer server(add_test_jobs);
  g_emit_times.clear();
  Socket s(server.port());
  const auto started = std::chrono::steady_clock::now();
  s.send_all(build_request("GET", "/test/count/3", "", {}, server.port()));
  std::string raw;
  for (std::string part = s.read_some(); !part.empty(); part = s.read_some()) raw += part;
  // The pause follows every event, the last included, so three events take at least
  // three pauses however the client's reads happen to be scheduled.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ASSERT_EQ(g_emit_times.size(), 3u);
  for (size_t i = 1; i < g_emit_times.size(); ++i)
    EXPECT_GE(g_emit_times[i] - g_emit_times[i - 1], 50ms);
  auto reply = parse_reply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"].rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(reply.headers["cache-control"], "no-cache");
  EXPECT_EQ(reply.headers["x-accel-buffering"], "no");
  EXPECT_EQ(reply.body,
            "data: {\"status\": \"step\", \"i\": 1, \"message\": \"\\u010cekam\\n\", \"percent\": "
            "33.3}\n\n"
            "data: {\"status\": \"step\", \"i\": 2, \"message\": \"\\u010cekam\\n\", \"percent\": "
            "66.7}\n\n"
            "data: {\"status\": \"step\", \"i\": 3, \"message\": \"\\u010cekam\\n\", \"percent\": "
            "100.0}\n\n");
}

TEST(ProgressStream, FailureBecomesOneErrorEventWithStatus200) {
  TestServer server(add_test_jobs);
  auto r = request(server.port(), "GET", "/test/fail/0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      data_lines(r.body),
      (std::vector<std::string>{R"({"status": "error", "message": "Folder ne postoji: /x"})"}));
  r = request(server.port(), "GET", "/test/fail/2");
  EXPECT_EQ(data_lines(r.body).size(), 3u);
  EXPECT_EQ(data_lines(r.body).back(),
            R"({"status": "error", "message": "Folder ne postoji: /x"})");
}

TEST(ProgressStream, HeadersGoOutBeforeTheJobDoesAnything) {
  TestServer server(add_test_jobs);
  g_headers_seen = false;
  Socket s(server.port());
  s.send_all(build_request("GET", "/test/headers-first", "", {}, server.port()));
  std::string raw = s.read_some();
  EXPECT_NE(raw.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(raw.find("data: "), std::string::npos);
  g_headers_seen = true;
  for (std::string part = s.read_some(); !part.empty(); part = s.read_some()) raw += part;
  EXPECT_NE(raw.find("after-headers"), std::string::npos);
}

TEST(ProgressStream, JobStopsWhenTheClientGoesAway) {
  TestServer server(add_test_jobs);
  g_writer_ended = false;
  {
    Socket s(server.port());
    s.send_all(build_request("GET", "/test/writer", "", {}, server.port()));
    std::string raw;
    while (raw.find("\"i\": 1}") == std::string::npos) raw += s.read_some();
  }
  // The job notices at its next event that nobody reads, and unwinds. Had it gone on,
  // it would end only after its 200 rows, each paced by the stream's pause.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!g_writer_ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(g_writer_ended);
  const auto count = [&server] {
    return server.catalogue().run_blocking([](Connection& c) {
      return c.query_one("SELECT COUNT(*) AS n FROM scan_sessions")["n"].get<int>();
    });
  };
  EXPECT_LT(count(), 10);
}

TEST(ProgressStream, TwoStreamsRunAtOnceAndOtherRequestsAreServed) {
  TestServer server(add_test_jobs);
  Socket a(server.port()), b(server.port());
  a.send_all(build_request("GET", "/test/count/3", "", {}, server.port()));
  b.send_all(build_request("GET", "/test/count/3", "", {}, server.port()));
  EXPECT_EQ(request(server.port(), "GET", "/api/people").status, 200);
  for (Socket* s : {&a, &b}) {
    std::string raw;
    for (std::string part = s->read_some(); !part.empty(); part = s->read_some()) raw += part;
    EXPECT_EQ(data_lines(parse_reply(raw).body).size(), 3u);
  }
}

// A plan's final event is put into words on the worker pool, not on the loop: with every
// worker held up, the small event before it arrives and the large one waits, then
// arrives whole once the workers are free.
TEST(ProgressStream, ALargeEventIsWrittenOutOnThePool) {
  TestServer server(add_test_jobs);
  g_large_sent = false;
  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  std::latch held(TestServer::WORKERS);
  for (int i = 0; i < TestServer::WORKERS; ++i)
    boost::asio::post(server.services().pool, [&held, opened] {
      held.count_down();
      opened.wait();
    });
  held.wait();

  Socket s(server.port());
  s.set_receive_timeout(60);
  s.send_all(build_request("GET", "/test/large", "", {}, server.port()));
  std::string raw;
  while (raw.find("before") == std::string::npos) {
    const std::string part = s.read_some();
    ASSERT_FALSE(part.empty());
    raw += part;
  }
  // Written on the loop, the large event would follow within the stream's pause.
  for (int i = 0; i < 100 && !g_large_sent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(g_large_sent);
  EXPECT_EQ(raw.find("IMG_"), std::string::npos);
  // The loop is free meanwhile.
  EXPECT_EQ(request(server.port(), "POST", "/api/plan/cancel").status, 200);

  gate.set_value();
  raw += s.read_all();
  EXPECT_TRUE(g_large_sent);
  const auto at = raw.rfind("data: ");
  ASSERT_NE(at, std::string::npos);
  const Json last = parse(raw.substr(at + 6, raw.find("\n\n", at) - at - 6));
  EXPECT_EQ(last, large_event());
}

}  // namespace
}  // namespace nimbrel::testing
