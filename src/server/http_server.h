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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "server/router.h"

namespace nimbrel {

// Requests with bodies larger than this are refused with 413.
inline constexpr std::uint64_t MAX_BODY_BYTES = 256ull << 20;
// A request line and header lines longer than this together are refused with 431,
// and a request target longer than MAX_TARGET_BYTES with 414.
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_TARGET_BYTES = 8 * 1024;
// Bodies longer than this are parsed and checked on the worker pool: a large body
// would otherwise hold every other request while its JSON is read.
inline constexpr std::size_t POOL_BODY_BYTES = 64 * 1024;
// The pause after each progress event.
inline constexpr auto STREAM_PAUSE = std::chrono::milliseconds(50);

class HttpServer {
 public:
  HttpServer(asio::io_context& loop, Services& services, const Router& router);
  ~HttpServer();

  // Binds and starts accepting; returns the port actually bound (useful with port 0).
  unsigned short listen(const std::string& host, unsigned short port);

  // The service's stop: accepting ends, idle connections are closed, a request being
  // answered gets its reply on a connection that then closes, and every progress stream
  // ends its job at the job's next event (the stream's last event says why). Completes
  // when every connection has ended or `grace` has passed; true in the first case.
  Task<bool> stop(std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Host header (or the authority of an origin): a host name, an IPv4 address or an
// IPv6 address in brackets, then optionally ":" and a port.
struct HostHeader {
  std::string name;  // without brackets
  std::optional<unsigned> port;
};
// The parts of `value`, or nothing when it is not of the form above.
std::optional<HostHeader> parse_host_header(std::string_view value);

// Helpers exposed for tests.
bool is_loopback_host(const std::string& host_header);
bool is_loopback_origin(const std::string& origin);
// The port named in a Host header, or 8000 when it names none.
unsigned port_of_host(const std::string& host_header);

}  // namespace nimbrel
