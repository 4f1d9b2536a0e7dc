#include "server/router.h"

#include <cmath>
#include <limits>

#include "common/json_text.h"
#include "common/path_text.h"

namespace nimbrel {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
  const auto want = split_path(pattern);
  const auto got = split_path(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found[w.substr(1, w.size() - 2)] = got[i];
    } else if (w != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

void require_string(const Json& body, const char* key) {
  if (!body.contains(key)) throw ValidationError(std::string("body.") + key + ": Field required");
  if (!body[key].is_string())
    throw ValidationError(std::string("body.") + key + ": Input should be a valid string");
}

// A key that names a path or a piece of one (see path_text.h): present, text, and
// nothing in it that a path cannot carry.
void require_path_text(const Json& body, const char* key, const char* what) {
  require_string(body, key);
  if (!is_path_text(body[key].get_ref<const std::string&>()))
    throw ValidationError(std::string("body.") + key + ": " + what + " " + NUL_IN_PATH, 400);
}

// Every source (key) and destination (value) of a plan; destinations that are not
// text are left to the execution, which records them as failed entries.
void check_plan_paths(const Json& plan) {
  std::size_t entry = 0;
  for (const auto& [source, destination] : plan.items()) {
    ++entry;
    const char* bad = nullptr;
    if (!is_path_text(source))
      bad = "source";
    else if (destination.is_string() && !is_path_text(destination.get_ref<const std::string&>()))
      bad = "destination";
    if (bad)
      throw ValidationError(
          "body.plan: entry " + std::to_string(entry) + ": the " + bad + " path " + NUL_IN_PATH,
          400);
  }
}

Json parse_body(const std::string& text) {
  JsonParseLimits limits;
  limits.max_memory = BODY_MEMORY_FACTOR * text.size() + (1u << 20);
  try {
    return json_parse(text, limits);
  } catch (const JsonLimitError& e) {
    const bool too_deep = e.limit() == JsonLimitError::Limit::depth;
    throw ValidationError(std::string("body: ") + e.what(), too_deep ? 400 : 413);
  } catch (const std::exception&) {
    throw ValidationError(text.empty() ? "body: Field required" : "body: JSON decode error");
  }
}

// Keeps only the keys a declared body names: the rest are ignored anyway, and a large
// ignored value should not travel on with the request.
void keep_declared(Json& body, std::initializer_list<const char*> keys) {
  Json kept = Json::object();
  for (const char* key : keys) {
    if (auto it = body.find(key); it != body.end()) kept[key] = std::move(*it);
  }
  body = std::move(kept);
}

void optional_string(Json& body, const char* key, const char* default_value) {
  if (!body.contains(key)) {
    body[key] = default_value;
  } else if (!body[key].is_string()) {
    throw ValidationError(std::string("body.") + key + ": Input should be a valid string");
  }
}

Json validate_body(Body kind, const std::string& text) {
  if (kind == Body::none) return nullptr;
  if (kind == Body::optional_object && text.empty()) return Json::object();
  Json body = parse_body(text);
  if (!body.is_object()) throw ValidationError("body: Input should be a valid JSON object");
  switch (kind) {
    case Body::scan_request:
      keep_declared(body, {"folder_path"});
      require_path_text(body, "folder_path", "the folder path");
      break;
    case Body::plan_request:
      keep_declared(body, {"output_path", "options"});
      require_path_text(body, "output_path", "the output path");
      if (!body.contains("options")) {
        body["options"] = Json::object();
      } else if (!body["options"].is_object()) {
        throw ValidationError("body.options: Input should be a valid dictionary");
      }
      break;
    case Body::execute_request:
      keep_declared(body, {"plan", "mode", "destination"});
      if (!body.contains("plan")) throw ValidationError("body.plan: Field required");
      if (!body["plan"].is_object())
        throw ValidationError("body.plan: Input should be a valid dictionary");
      optional_string(body, "mode", "copy");
      // Any other word used to be carried out as a copy: a typo must not pass for one.
      if (body["mode"] != "copy" && body["mode"] != "move")
        throw ValidationError("body.mode: Input should be 'copy' or 'move'");
      // A destination that is no text is the handler's to refuse; one that is must be
      // a path.
      if (body.contains("destination") && body["destination"].is_string())
        require_path_text(body, "destination", "the destination");
      check_plan_paths(body["plan"]);
      break;
    case Body::rename_request: {
      keep_declared(body, {"id", "name"});
      if (!body.contains("id")) throw ValidationError("body.id: Field required");
      const auto id = read_integer(body["id"]);
      if (!id) throw ValidationError("body.id: Input should be a valid integer");
      if (*id < 1) throw ValidationError("body.id: Input should be greater than or equal to 1");
      body["id"] = *id;
      require_path_text(body, "name", "a name");
      break;
    }
    case Body::free_object:
    case Body::optional_object:
    case Body::none:
      break;
  }
  return body;
}

}  // namespace

std::optional<std::int64_t> read_integer_text(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  return std::stoll(text);
}

std::optional<std::int64_t> read_integer(const Json& value) {
  // Past 2^63 an unsigned number would wrap around to a negative one.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) return read_integer_text(value.get<std::string>());
  return std::nullopt;
}

Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(route.pattern, path, params)) continue;
    m.path_known = true;
    if (route.method == method) {
      m.route = &route;
      m.path_params = std::move(params);
      return m;
    }
  }
  return m;
}

Args validate(const Route& route, const Match& match,
              const std::map<std::string, std::string>& query, const std::string& body_text) {
  Args args;
  for (const auto& [name, text] : match.path_params) {
    const auto v = read_integer_text(text);
    if (!v) throw ValidationError("path." + name + ": Input should be a valid integer");
    args.ints[name] = *v;
  }
  for (const auto& q : route.query) {
    const auto it = query.find(q.name);
    if (q.is_text) {
      args.texts[q.name] = it == query.end() ? std::string() : it->second;
      continue;
    }
    if (it == query.end()) {
      args.ints[q.name] = q.default_value;
      continue;
    }
    const auto v = read_integer_text(it->second);
    if (!v) throw ValidationError("query." + q.name + ": Input should be a valid integer");
    if (*v < q.min)
      throw ValidationError("query." + q.name + ": Input should be greater than or equal to " +
                            std::to_string(q.min));
    if (*v > q.max)
      throw ValidationError("query." + q.name + ": Input should be less than or equal to " +
                            std::to_string(q.max));
    args.ints[q.name] = *v;
  }
  args.body = validate_body(route.body, body_text);
  return args;
}

Response json_reply(const Json& value, unsigned status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json_dumps(value);
  return r;
}

Response error_reply(unsigned status, const std::string& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return json_reply(body, status);
}

Response bare_reply(unsigned status) {
  // Only the status's standard phrase: no message of our own.
  const char* phrase = status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed" : "Error";
  return error_reply(status, phrase);
}

Response stream_reply(Job job) {
  Response r;
  r.stream = std::move(job);
  return r;
}

}  // namespace nimbrel
