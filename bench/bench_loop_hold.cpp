// How long the request-serving loop is held while a ~100 MB plan is sent to
// /api/plan/execute, read, parsed and started: the real server in this process, a probe
// coroutine on its loop that asks to wake every millisecond and records how late it
// wakes, and a client that walks the request through its phases. A late wake-up is
// time during which no other request could have been served.
//
// Usage: bench_loop_hold [megabytes]   (default 100)
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "../tests/api/http_client.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Indexed by g_phase, so the order here must match the numbers main stores as it walks the
// request, and PHASE_COUNT must match the number of entries.
constexpr const char* PHASES[] = {"while idle (noise of this machine)",
                                  "receiving the body",
                                  "parsing and checking it",
                                  "starting the execution",
                                  "until the cancel is answered",
                                  "ending the job"};
constexpr int PHASE_COUNT = 6;

std::atomic<int> g_phase{0};
// Microseconds. The probe coroutine alone writes these, so its separate compare and store lose no
// update; main reads them after joining the loop thread.
std::atomic<long> g_longest_us[PHASE_COUNT];

// Wakes every millisecond on the loop; how late it wakes is how long the loop was busy.
Task<> probe(const std::atomic<bool>& stop) {
  while (!stop) {
    const auto asked = Clock::now();
    co_await sleep_for(1ms);
    const long late =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked - 1ms).count();
    // The phase is read after the sleep, so a hold that spans a phase change is charged to the
    // phase in force when the probe wakes.
    auto& longest = g_longest_us[g_phase.load()];
    if (late > longest) longest = late;
  }
}

// Finds the server's end of the client's connection, which works because both ends are open in
// this process: the client's local address is the peer address of the accepted socket. Returns the
// bytes still waiting in that socket's receive buffer, or 0 when no descriptor matches.
int unread_by_server(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // getpeername fails on files, pipes and listening sockets, which skips them. Ports and
    // addresses are both in network byte order, so they compare without conversion.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      int unread = 0;
      ::ioctl(fd, FIONREAD, &unread);
      return unread;
    }
  }
  return 0;
}

std::string plan_body(std::size_t bytes, const fs::path& out, std::size_t& entries) {
  std::string body = "{\"mode\": \"copy\", \"plan\": {";
  // The loop stops within one entry of the target: at most bytes - 1 + 511 characters, plus the
  // closing two, is bytes + 512, so the text is not reallocated while it grows.
  body.reserve(bytes + 512);
  char entry[512];
  entries = 0;
  while (body.size() < bytes) {
    std::snprintf(entry, sizeof entry,
                  "%s\"/nonexistent-nimbrel-library/2019/summer/IMG_%07zu.jpg\": "
                  "\"%s/2019/Ljeto na moru/IMG_%07zu.jpg\"",
                  entries == 0 ? "" : ", ", entries, out.c_str(), entries);
    body += entry;
    ++entries;
  }
  body += "}}";
  return body;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  using namespace nimbrel;
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("nimbrel-bench-hold-" + std::to_string(rd()));
  fs::create_directories(dir / "web");

  // One thread runs this loop, so the probe can wake only when no server handler occupies it.
  asio::io_context loop(1);
  asio::thread_pool pool(2), sqlite_pool(2);
  Catalogue catalogue(dir / "nimbrel.db", sqlite_pool);
  catalogue.init_db();
  Services services{catalogue, pool, dir / "web", dir / "models"};
  const Router router = build_router();
  HttpServer server(loop, services, router);
  const unsigned short port = server.listen("127.0.0.1", 0);
  std::atomic<bool> stop{false};
  asio::co_spawn(loop, probe(stop), asio::detached);
  std::thread loop_thread([&loop] { loop.run(); });

  std::size_t entries = 0;
  // Shifting by 20 turns megabytes into bytes: 100 becomes 104,857,600.
  const std::string body = plan_body(megabytes << 20, dir / "out", entries);
  // Parsed here on the main thread, while the phase is still 0, as a baseline to set against the
  // hold in phase 2.
  const auto t_parse = Clock::now();
  json_parse(body);
  const double parse_alone = seconds_since(t_parse);

  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  testing::Socket big(port);
  g_phase = 1;
  big.send_all(
      "POST /api/plan/execute HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  int unsent = 1;
  // Both tests are needed: an empty send queue means only that the kernel at the other end has the
  // bytes, and the server may not have read them yet. The descriptor scan runs only once the queue
  // is empty.
  while (unsent != 0 || unread_by_server(big.fd()) > 0) {
    ::ioctl(big.fd(), SIOCOUTQ, &unsent);
    std::this_thread::sleep_for(100us);
  }
  const double received = seconds_since(t0);
  g_phase = 2;
  std::string stream = big.read_some();
  const double replied = seconds_since(t0);
  // The search covers all the text so far, since the event may have come with the reply head or be
  // split between two reads.
  g_phase = 3;
  while (stream.find("\"status\": \"executing\"") == std::string::npos) stream += big.read_some();
  const double started = seconds_since(t0);
  g_phase = 4;
  // Goes over a second connection while the first still streams, so the loop has to serve both.
  testing::request(port, "POST", "/api/plan/cancel");
  g_phase = 5;
  // An empty read marks the end of the stream.
  for (std::string part = big.read_some(); !part.empty(); part = big.read_some()) stream += part;
  std::this_thread::sleep_for(200ms);
  stop = true;
  loop.stop();
  // The join comes before the figures are read and before the objects the loop uses are destroyed.
  loop_thread.join();

  std::printf("plan of %zu entries, %.1f MB; json_parse of it alone: %.2f s\n", entries,
              static_cast<double>(body.size()) / (1 << 20), parse_alone);
  std::printf("body read by %.2f s, reply head at %.2f s, first event at %.2f s\n", received,
              replied, started);
  for (int p = 0; p < PHASE_COUNT; ++p)
    std::printf("longest hold of the loop %-36s %7.1f ms\n", PHASES[p],
                static_cast<double>(g_longest_us[p].load()) / 1000.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
