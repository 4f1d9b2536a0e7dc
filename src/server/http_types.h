// What a route handler sees and returns. Free of Beast so handlers read as plain code;
// only http_server.cpp turns these into HTTP messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "server/job_board.h"
#include "server/thumb_cache.h"

namespace nimbrel {

// A reply: a plain body, or (when `stream` is set) a progress stream of that job.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Job stream;
};

Response json_reply(const Json& value, unsigned status = 200);
// The reply `build()` makes, built and written out on the pool: a list covering a whole
// large library is megabytes of JSON, and the loop must not hold still while it is made.
// `build` runs while the caller waits, so it may capture by reference.
template <class Build>
Task<Response> json_reply_on(asio::thread_pool& pool, Build build) {
  const auto make = [&build] { return json_reply(build()); };
  co_return co_await run_on(pool, make);
}
// An error reply: a JSON object whose one key `detail` holds the message.
Response error_reply(unsigned status, const std::string& detail);
// A reply without a message of our own (the thumbnails' bare 404).
Response bare_reply(unsigned status);
Response stream_reply(Job job);

// The validated inputs of one request: integer path and query parameters by name, text
// query parameters by name, and the request body once it has been checked against the
// route's declaration.
struct Args {
  std::map<std::string, std::int64_t> ints;
  std::map<std::string, std::string> texts;
  Json body;
  std::int64_t integer(const std::string& name) const { return ints.at(name); }
  const std::string& text(const std::string& name) const { return texts.at(name); }
};

// Process-wide services that handlers use. Owned by the application; used on the loop.
struct Services {
  Catalogue& catalogue;
  asio::thread_pool& pool;
  std::filesystem::path frontend_dir;
  std::filesystem::path models_dir;  // model weights (face and scene analysis)
  // The streams that run now, and how each kind last ended.
  std::shared_ptr<JobBoard> jobs = std::make_shared<JobBoard>();
  // Thumbnails kept on disk; none when the service runs without a cache.
  std::shared_ptr<ThumbCache> thumbs = nullptr;
  // A small pool for short file work that must not queue behind decoding on `pool`
  // (a cached thumbnail is a stat and a file read); `pool` serves when there is none.
  asio::thread_pool* quick_pool = nullptr;
};

// Per-request facts a handler may need beyond its arguments.
struct RequestInfo {
  std::string host;  // the Host header as sent, possibly empty
  // The query's texts as sent, for the few parameters that are not integers.
  std::map<std::string, std::string> query;
};

// A handler may move what it keeps out of its Args (a plan handed on to its job) rather
// than copy it; handlers that only read take `const Args&`.
using Handler = std::function<Task<Response>(Services&, const RequestInfo&, Args&)>;

}  // namespace nimbrel
