#include "server/http_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>

#include "common/json_text.h"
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// Host part of a Host header or origin authority, without port or brackets.
std::string host_name(std::string authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(1, close - 1);
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) authority.resize(colon);
  return authority;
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
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
  }
}

// The sink that frames each event as one "data:" line on a chunked reply.
class StreamSink : public EventSink {
 public:
  StreamSink(Stream& stream, std::shared_ptr<bool> client_gone)
      : stream_(stream), client_gone_(std::move(client_gone)) {}

  Task<> emit(const Json& event) override {
    co_await write_event(event);
    co_await sleep_for(STREAM_PAUSE);
  }

  Task<> write_event(const Json& event) {
    if (*client_gone_) throw ClientGone();
    const std::string frame = "data: " + json_dumps(event) + "\n\n";
    boost::system::error_code ec;
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(frame)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      *client_gone_ = true;
      throw ClientGone();
    }
  }

 private:
  Stream& stream_;
  std::shared_ptr<bool> client_gone_;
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

bool is_loopback_host(const std::string& host_header) {
  return is_loopback_name(host_name(host_header));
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
  if (rest.find('/') != std::string::npos) return false;
  return is_loopback_name(host_name(rest));
}

unsigned port_of_host(const std::string& host_header) {
  std::string rest = host_header;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    rest = close == std::string::npos ? "" : rest.substr(close + 1);
  } else {
    const size_t colon = rest.rfind(':');
    rest = colon == std::string::npos ? "" : rest.substr(colon);
  }
  if (rest.size() > 1 && rest[0] == ':') {
    const auto port = read_integer_text(rest.substr(1));
    if (port && *port > 0 && *port < 65536) return static_cast<unsigned>(*port);
  }
  return 8000;
}

struct HttpServer::Impl {
  asio::io_context& loop;
  Services& services;
  const Router& router;
  std::unique_ptr<tcp::acceptor> acceptor;

  Impl(asio::io_context& l, Services& s, const Router& r) : loop(l), services(s), router(r) {}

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
    StreamSink sink(stream, gone);
    std::optional<std::string> failure;
    try {
      co_await job(sink);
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

  // Decides how one request is answered; a stream reply carries the job to run.
  Task<Response> dispatch(const http::request<http::string_body>& req,
                          const std::string& origin_header) {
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
    Args args;
    try {
      args = validate(*m.route, m, query, req.body());
    } catch (const ValidationError& e) {
      co_return error_reply(422, e.what());
    }
    RequestInfo info;
    if (const auto h = req.find(http::field::host); h != req.end())
      info.host = std::string(h->value());
    try {
      co_return co_await m.route->handler(services, info, args);
    } catch (const UserError& e) {
      co_return error_reply(static_cast<unsigned>(e.status()), e.what());
    } catch (const std::exception& e) {
      std::cout << "[Nimbrel] " << m.route->name << ": " << e.what() << std::endl;
      co_return error_reply(500, e.what());
    }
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

  Task<> session(tcp::socket socket) {
    Stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY_BYTES);
      parser.header_limit(64 * 1024);
      stream.expires_after(std::chrono::minutes(5));
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();
      if (ec == http::error::body_limit) {
        http::request<http::string_body> dummy;
        co_await write_response(stream, dummy, error_reply(413, "Request body too large"), "",
                                false);
        break;
      }
      if (ec) break;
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
      co_await write_response(stream, req, std::move(res), origin, keep_alive);
      if (!keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

HttpServer::HttpServer(asio::io_context& loop, Services& services, const Router& router)
    : impl_(std::make_unique<Impl>(loop, services, router)) {}

HttpServer::~HttpServer() = default;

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
