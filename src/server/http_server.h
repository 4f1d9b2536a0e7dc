// The HTTP front: accepts connections on the loop, matches requests against the
// Router, validates them, runs handlers, and carries progress streams.
//
// Safety: the service moves and deletes the user's files, so it answers only
// requests addressed to a loopback name (Host header; this stops DNS rebinding),
// lets only loopback origins make cross-origin calls, and refuses state-changing
// requests that a page on another site could trigger without asking (no Origin
// header but a cross-site fetch).
//
// All members run on the loop thread.
#pragma once

#include <memory>
#include <string>

#include "common/async.h"
#include "server/router.h"

namespace nimbrel {

// Requests with bodies larger than this are refused with 413.
inline constexpr std::uint64_t MAX_BODY_BYTES = 256ull << 20;
// The pause after each progress event.
inline constexpr auto STREAM_PAUSE = std::chrono::milliseconds(50);

class HttpServer {
 public:
  HttpServer(asio::io_context& loop, Services& services, const Router& router);
  ~HttpServer();

  // Binds and starts accepting; returns the port actually bound (useful with port 0).
  unsigned short listen(const std::string& host, unsigned short port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers exposed for tests.
bool is_loopback_host(const std::string& host_header);
bool is_loopback_origin(const std::string& origin);
// The port named in a Host header, or 8000 when it names none.
unsigned port_of_host(const std::string& host_header);

}  // namespace nimbrel
