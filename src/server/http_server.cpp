#include "server/http_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <set>

#include "common/json_text.h"
#include "common/text.h"
#include "server/error_status.h"
#include "server/static_files.h"

namespace nimbrel {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    const auto part = q.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      auto key = percent_decode(part.substr(0, eq), true);
      auto value =
          eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
      out.emplace(std::move(key), std::move(value));  // the first occurrence wins
    }
    start = end + 1;
  }
  return out;
}

bool is_reg_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_loopback_name(const std::string& raw) {
  const std::string h = lower(raw);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 as dotted quad.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

using Stream = beast::tcp_stream;

template <class Body>
void add_common_headers(http::response<Body>& res, const std::string& origin) {
  res.set(http::field::server, "Nimbrel");
  // No other site may frame the page (a framed page's clicks could be stolen), and no
  // reply is read as another type than the one it says.
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
  }
}

// Thrown at a job's next event once the service is stopping: the job unwinds as it
// does when its client leaves, but the client is still there to be told.
class ServiceStopping : public ClientGone {};

// An event holding a collection larger than this many members (a plan, a long event
// list) is turned into text on the worker pool: a million-entry plan takes seconds to
// write out, and on the loop every other request would wait for it.
inline constexpr std::size_t POOL_EVENT_MEMBERS = 4096;

bool is_large_event(const Json& event) {
  if (!event.is_object()) return false;
  for (const auto& member : event)
    if (member.is_structured() && member.size() > POOL_EVENT_MEMBERS) return true;
  return false;
}

// The sink that frames each event as one "data:" line on a chunked reply.
class StreamSink : public EventSink {
 public:
  StreamSink(Stream& stream, std::shared_ptr<bool> client_gone,
             std::shared_ptr<const bool> stopping, asio::thread_pool& pool)
      : stream_(stream),
        client_gone_(std::move(client_gone)),
        stopping_(std::move(stopping)),
        pool_(pool) {}

  Task<> emit(const Json& event) override {
    if (*stopping_) throw ServiceStopping();
    co_await write_event(event);
    co_await sleep_for(STREAM_PAUSE);
  }

  Task<> write_event(const Json& event) {
    if (*client_gone_) throw ClientGone();
    std::string frame;
    if (is_large_event(event)) {
      frame = co_await run_on(pool_, [&event] { return frame_of(event); });
    } else {
      frame = frame_of(event);
    }
    boost::system::error_code ec;
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(frame)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (frame.size() > (std::size_t{1} << 20)) {
      co_await run_on(pool_, [&frame] { std::string released = std::move(frame); });
    }
    if (ec) {
      *client_gone_ = true;
      throw ClientGone();
    }
  }

 private:
  static std::string frame_of(const Json& event) {
    std::string frame = "data: ";
    frame += json_dumps(event);
    frame += "\n\n";
    return frame;
  }

  Stream& stream_;
  std::shared_ptr<bool> client_gone_;
  std::shared_ptr<const bool> stopping_;
  asio::thread_pool& pool_;
};

// Watches the socket while a stream runs: a client that closes its end makes the
// socket readable with nothing to read. Owns only shared flags, so it is safe to
// outlive the stream.
Task<> watch_for_hangup(tcp::socket& socket, std::shared_ptr<bool> done,
                        std::shared_ptr<bool> gone) {
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (*done) co_return;
    if (ec) {
      *gone = true;
      co_return;
    }
    char byte;
    boost::system::error_code peek_ec;
    const size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block) continue;
    if (n == 0 || peek_ec) {
      *gone = true;
      co_return;
    }
    // The client sent more bytes (a pipelined request): stop watching, it is alive.
    co_return;
  }
}

}  // namespace

std::optional<HostHeader> parse_host_header(std::string_view value) {
  HostHeader host;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view inside = value.substr(1, close - 1);
    for (const char c : inside) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
    host.name = std::string(inside);
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (const char c : name) {
      if (!is_reg_name_char(c)) return std::nullopt;
    }
    host.name = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return host;
  if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
  const std::string_view digits = rest.substr(1);
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  if (!digits.empty()) host.port = port;
  return host;
}

bool is_loopback_host(const std::string& host_header) {
  const auto host = parse_host_header(host_header);
  return host && is_loopback_name(host->name);
}

bool is_loopback_origin(const std::string& origin) {
  const std::string o = lower(origin);
  const std::string scheme = "http://";
  const std::string scheme_s = "https://";
  std::string rest;
  if (o.rfind(scheme, 0) == 0) {
    rest = o.substr(scheme.size());
  } else if (o.rfind(scheme_s, 0) == 0) {
    rest = o.substr(scheme_s.size());
  } else {
    return false;
  }
  return is_loopback_host(rest);
}

unsigned port_of_host(const std::string& host_header) {
  const auto host = parse_host_header(host_header);
  if (host && host->port && *host->port > 0) return *host->port;
  return 8000;
}

namespace {

// Why a request that Beast's parser accepted is still refused before its body is
// read, or nothing. Several of these let two programs on the way read one request
// differently (two lengths, a length beside chunked coding), which is how requests
// are smuggled past a proxy; the service refuses them as RFC 9112 asks.
std::optional<Response> refuse_head(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.version() != 10 && req.version() != 11)
    return error_reply(400, "Unsupported HTTP version");
  if (req.target().size() > MAX_TARGET_BYTES) return error_reply(414, "Request target too long");
  std::size_t hosts = 0, lengths = 0, codings = 0;
  for (const auto& field : req) {
    for (const char c : field.value()) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F)
        return error_reply(400, "Control character in header " + std::string(field.name_string()));
    }
    switch (field.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        ++lengths;
        if (field.value().empty() ||
            field.value().find_first_not_of("0123456789") != std::string_view::npos)
          return error_reply(400, "Malformed Content-Length header");
        break;
      case http::field::transfer_encoding:
        ++codings;
        if (!beast::iequals(field.value(), "chunked"))
          return error_reply(400, "Unsupported Transfer-Encoding");
        break;
      default:
        break;
    }
  }
  if (lengths > 1) return error_reply(400, "More than one Content-Length header");
  if (codings > 1) return error_reply(400, "More than one Transfer-Encoding header");
  if (lengths > 0 && codings > 0)
    return error_reply(400, "Content-Length together with Transfer-Encoding");
  if (hosts > 1) return error_reply(400, "More than one Host header");
  if (hosts == 0 && req.version() == 11) return error_reply(400, "Missing Host header");
  const auto host = req[http::field::host];
  if (hosts == 1 && !parse_host_header(std::string_view(host.data(), host.size())))
    return error_reply(400, "Malformed Host header");
  return std::nullopt;
}

// The reply to a request that could not be read, or nothing when the client simply
// went away (or stopped in the middle) and there is no one to answer.
std::optional<Response> refuse_unreadable(const boost::system::error_code& ec,
                                          const http::request_parser<http::string_body>& parser) {
  if (ec.category() != http::make_error_code(http::error::body_limit).category())
    return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more || ec == http::error::need_buffer)
    return std::nullopt;
  if (ec == http::error::body_limit) return error_reply(413, "Request body too large");
  if (ec == http::error::header_limit) {
    // The head did not fit: its first line alone (the parser never got past it), or
    // the header lines after it.
    if (parser.get().target().empty()) return error_reply(414, "Request target too long");
    return error_reply(431, "Request header fields too large");
  }
  return error_reply(400, "Malformed request: " + ec.message());
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context& loop;
  Services& services;
  const Router& router;
  std::unique_ptr<tcp::acceptor> acceptor;
  // What stop() needs to know of the connections. Shared with every session, because a
  // session the stop did not wait for is destroyed with the loop, after this object.
  struct Sessions {
    bool stopping = false;  // set once by stop(); never cleared
    std::size_t open = 0;
    std::set<Stream*> idle;                 // those waiting for a request to begin
    asio::steady_timer* drained = nullptr;  // fired when the last one ends during a stop
  };
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();

  Impl(asio::io_context& l, Services& s, const Router& r) : loop(l), services(s), router(r) {}

  // Counts a connection open for as long as its session runs.
  struct OpenSession {
    std::shared_ptr<Sessions> all;
    explicit OpenSession(std::shared_ptr<Sessions> s) : all(std::move(s)) { ++all->open; }
    ~OpenSession() {
      if (--all->open == 0 && all->drained) all->drained->cancel();
    }
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;
  };

  // Listed as idle while the session waits for a request's head.
  struct IdleMark {
    Sessions& all;
    Stream* stream;
    IdleMark(Sessions& s, Stream& st) : all(s), stream(&st) { all.idle.insert(stream); }
    ~IdleMark() { all.idle.erase(stream); }
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;
  };

  Task<bool> stop(std::chrono::steady_clock::duration grace) {
    sessions->stopping = true;
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    for (Stream* s : sessions->idle) s->socket().cancel(ignored);
    if (sessions->open > 0) {
      asio::steady_timer timer(loop, grace);
      sessions->drained = &timer;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      sessions->drained = nullptr;
    }
    co_return sessions->open == 0;
  }

  Task<> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(loop, session(std::move(socket)), asio::detached);
    }
  }

  Task<> write_response(Stream& stream, const http::request<http::string_body>& req, Response res,
                        const std::string& origin, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), req.version()};
    add_common_headers(out, origin);
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }

  // The progress stream: headers first, one data line per event with a pause after
  // each, the error event on failure, and nothing more once the client has gone.
  Task<> run_stream(Stream& stream, const http::request<http::string_body>& req, Job job,
                    const std::string& origin) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    add_common_headers(head, origin);
    head.set(http::field::content_type, "text/event-stream; charset=utf-8");
    head.set(http::field::cache_control, "no-cache");
    head.set("X-Accel-Buffering", "no");
    head.keep_alive(false);
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    boost::system::error_code hec;
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, hec));
    if (hec) co_return;

    auto done = std::make_shared<bool>(false);
    auto gone = std::make_shared<bool>(false);
    asio::co_spawn(loop, watch_for_hangup(stream.socket(), done, gone), asio::detached);
    StreamSink sink(stream, gone, std::shared_ptr<const bool>(sessions, &sessions->stopping),
                    services.pool);
    std::optional<std::string> failure;
    try {
      co_await job(sink);
    } catch (const ServiceStopping&) {
      failure = "The service is stopping";
    } catch (const ClientGone&) {
      *done = true;
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "";
    }
    try {
      if (failure) {
        Json error = Json::object();
        error["status"] = "error";
        error["message"] = *failure;
        co_await sink.write_event(error);
      }
      boost::system::error_code ec;
      co_await asio::async_write(stream, http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } catch (const ClientGone&) {
    }
    *done = true;
  }

  // The request's arguments, checked against the route. A large body is parsed and
  // checked on the pool, and its text is released there too: the loop only waits.
  Task<Args> validate_request(const Route& route, const Match& m,
                              const std::map<std::string, std::string>& query,
                              std::string& body_text) {
    if (body_text.size() <= POOL_BODY_BYTES) co_return validate(route, m, query, body_text);
    co_return co_await run_on(services.pool, [&route, &m, &query, &body_text] {
      const std::string text = std::move(body_text);
      return validate(route, m, query, text);
    });
  }

  // Decides how one request is answered; a stream reply carries the job to run.
  Task<Response> dispatch(http::request<http::string_body>& req, const std::string& origin_header) {
    const std::string target(req.target());
    const size_t qpos = target.find('?');
    const std::string path = percent_decode(std::string_view(target).substr(0, qpos), false);
    const auto query = qpos == std::string::npos
                           ? std::map<std::string, std::string>{}
                           : parse_query(std::string_view(target).substr(qpos + 1));
    const std::string method(req.method_string());

    if (path.rfind("/static/", 0) == 0 || path == "/static") {
      if (method != "GET" && method != "HEAD") co_return bare_reply(405);
      const std::string relative = path == "/static" ? std::string() : path.substr(8);
      co_return co_await serve_static(services, relative);
    }

    const Match m = router.match(method, path);
    if (!m.route) co_return bare_reply(m.path_known ? 405 : 404);
    if (m.route->changes_state && origin_header.empty()) {
      const auto site = req.find("Sec-Fetch-Site");
      if (site != req.end() && lower(std::string(site->value())) == "cross-site")
        co_return error_reply(403, "Cross-site request refused");
    }
    const bool large_body = req.body().size() > POOL_BODY_BYTES;
    Args args;
    try {
      args = co_await validate_request(*m.route, m, query, req.body());
    } catch (const ValidationError& e) {
      co_return error_reply(e.status(), e.what());
    }
    RequestInfo info;
    if (const auto h = req.find(http::field::host); h != req.end())
      info.host = std::string(h->value());
    info.query = query;
    std::optional<Response> response;
    try {
      response = co_await m.route->handler(services, info, args);
      // Every job stream counts as running under its route's name while it runs.
      if (response->stream)
        response->stream = services.jobs->track(m.route->name, std::move(response->stream));
    } catch (const ValidationError& e) {
      response = error_reply(e.status(), e.what());
    } catch (const Error& e) {
      response = error_reply(http_status(e.kind()), e.what());
    } catch (const std::exception& e) {
      std::cout << "[Nimbrel] " << m.route->name << ": " << e.what() << std::endl;
      response = error_reply(500, e.what());
    }
    // Whatever the handler left of a large body is freed on the pool as well.
    if (large_body) co_await run_on(services.pool, [&args] { Args released = std::move(args); });
    co_return std::move(*response);
  }

  Response preflight(const http::request<http::string_body>& req) {
    Response r;
    r.status = 200;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "OK";
    r.headers.emplace_back("Access-Control-Allow-Methods",
                           "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (const auto h = req.find("Access-Control-Request-Headers"); h != req.end())
      r.headers.emplace_back("Access-Control-Allow-Headers", std::string(h->value()));
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    return r;
  }

  // Answers a request that is refused before it is read to the end, and closes the
  // connection: what the client still sends is read and dropped for a moment first,
  // so that closing with unread data does not reset the connection before the client
  // has read the reply.
  Task<> refuse_and_close(Stream& stream, Response res) {
    http::request<http::string_body> unread;
    unread.version(11);
    co_await write_response(stream, unread, std::move(res), "", false);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(64 * 1024);
    for (std::size_t dropped = 0; !ec && dropped < (8u << 20);) {
      dropped += co_await stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.expires_never();
  }

  Task<> session(tcp::socket socket) {
    const OpenSession open(sessions);
    Sessions& all = *open.all;
    Stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (!all.stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY_BYTES);
      parser.header_limit(MAX_HEADER_BYTES);
      stream.expires_after(std::chrono::minutes(5));
      boost::system::error_code ec;
      {
        const IdleMark waiting(all, stream);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        if (auto refusal = refuse_head(parser)) {
          stream.expires_never();
          co_await refuse_and_close(stream, std::move(*refusal));
          co_return;
        }
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      stream.expires_never();
      if (ec) {
        if (auto refusal = refuse_unreadable(ec, parser))
          co_await refuse_and_close(stream, std::move(*refusal));
        break;
      }
      auto req = parser.release();
      const bool keep_alive = req.keep_alive();

      // Only loopback names may address the service, and only loopback pages may call it.
      std::string host;
      if (const auto h = req.find(http::field::host); h != req.end())
        host = std::string(h->value());
      std::string origin;
      if (const auto o = req.find(http::field::origin); o != req.end())
        origin = std::string(o->value());
      if (!host.empty() && !is_loopback_host(host)) {
        co_await write_response(stream, req, error_reply(403, "Host not allowed"), "", keep_alive);
        if (!keep_alive) break;
        continue;
      }
      if (!origin.empty() && !is_loopback_origin(origin)) {
        co_await write_response(stream, req, error_reply(403, "Origin not allowed"), "",
                                keep_alive);
        if (!keep_alive) break;
        continue;
      }

      if (req.method() == http::verb::options &&
          req.find("Access-Control-Request-Method") != req.end()) {
        co_await write_response(stream, req, preflight(req), origin, keep_alive);
        if (!keep_alive) break;
        continue;
      }

      Response res = co_await dispatch(req, origin);
      if (res.stream) {
        co_await run_stream(stream, req, std::move(res.stream), origin);
        break;
      }
      // A reply finished after the stop began closes its connection and says so.
      co_await write_response(stream, req, std::move(res), origin, keep_alive && !all.stopping);
      if (!keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

HttpServer::HttpServer(asio::io_context& loop, Services& services, const Router& router)
    : impl_(std::make_unique<Impl>(loop, services, router)) {}

HttpServer::~HttpServer() = default;

Task<bool> HttpServer::stop(std::chrono::steady_clock::duration grace) {
  co_return co_await impl_->stop(grace);
}

unsigned short HttpServer::listen(const std::string& host, unsigned short port) {
  tcp::resolver resolver(impl_->loop);
  const auto endpoints = resolver.resolve(host, std::to_string(port));
  const tcp::endpoint ep = *endpoints.begin();
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->loop);
  impl_->acceptor->open(ep.protocol());
  impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor->bind(ep);
  impl_->acceptor->listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
  return impl_->acceptor->local_endpoint().port();
}

}  // namespace nimbrel
