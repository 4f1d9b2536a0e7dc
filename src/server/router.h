// The route table: method and path patterns with typed parameters and declared bodies.
//
// Matching and validation happen here, before a handler runs: a path parameter or a
// query parameter declared integer that is not a whole number, or a body that does not
// fit its declaration, gets a 422 reply and the handler never sees it. A body whose
// paths or names hold a character no path can carry, or whose JSON nests too deeply,
// gets 400; one that would take too much memory to hold gets 413. Routes are matched
// in registration order; a known path with another method gets 405.
//
// Built once at start-up, then only read (from the loop). validate() is a pure
// function that any thread may call: large bodies are validated on the worker pool.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/http_types.h"

namespace nimbrel {

enum class Body {
  none,
  free_object,      // any JSON object, keys read as they come
  optional_object,  // the same, or no body at all (read as an empty object)
  scan_request,
  plan_request,
  execute_request,
  rename_request,
};

struct QueryParam {
  std::string name;
  std::int64_t default_value = 0;
  // A whole number outside these bounds is refused with 422.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool is_text = false;  // kept as text as sent (percent-decoded); absent reads as ""
};

struct Route {
  std::string method;   // "GET", "POST", "DELETE"
  std::string pattern;  // "/api/events/{event_id}/photos"; every {param} is an integer
  std::string name;     // the handler's name, for logs and the API description
  std::vector<QueryParam> query;
  Body body = Body::none;
  bool changes_state = false;  // a GET that runs a job or rewrites the catalogue
  Handler handler;
};

// Result of matching a request against the table.
struct Match {
  const Route* route = nullptr;  // set when method and path matched
  bool path_known = false;       // some route has this path (for 405)
  std::map<std::string, std::string> path_params;
};

class Router {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  Match match(const std::string& method, const std::string& path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Thrown by validation; becomes a reply with this status (422 unless told) and `detail`.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& detail, unsigned status = 422)
      : std::runtime_error(detail), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The memory a request body's parsed JSON may take: this many times the body's length
// (plus a little for tiny bodies). Ordinary bodies take two to five times their text.
inline constexpr std::size_t BODY_MEMORY_FACTOR = 8;

// Checks parameters and body against the route; throws ValidationError.
Args validate(const Route& route, const Match& match,
              const std::map<std::string, std::string>& query, const std::string& body_text);

// Reads a whole number as the declarations accept it: a JSON integer, a real with a
// whole value, or text holding an optionally signed decimal integer.
std::optional<std::int64_t> read_integer(const Json& value);
std::optional<std::int64_t> read_integer_text(const std::string& text);

}  // namespace nimbrel
