// Every route, sent values of the wrong type where it takes a number, an id, a list or a
// text: each is refused with a 4xx and leaves the catalogue as it was. The routes are
// taken from the real route table, so a route added later is covered by its path and
// query parameters without a change here; its body keys need a line in body_cases().
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

// Values a path or query parameter declared as a whole number must refuse, as they
// appear in a URL ("-1" is left to the id cases: a negative limit can be meaningful).
const std::vector<std::string> NOT_WHOLE_NUMBERS = {
    "null", "abc", "1.5", "1e3", "99999999999999999999", "0x10", "", "%20"};

// Every row of every table, as text: what "unchanged" is measured against.
std::string catalogue_dump(TestServer& server) {
  return server.catalogue().run_blocking([](Connection& c) {
    std::string dump;
    std::vector<std::string> tables;
    c.for_each_row("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                   [&](const RowView& row) { tables.emplace_back(row.text(0)); });
    for (const auto& table : tables) {
      dump += table + ":";
      for (const auto& row : c.query("SELECT * FROM \"" + table + "\" ORDER BY rowid"))
        dump += json_dumps(row);
      dump += "\n";
    }
    return dump;
  });
}

// A small catalogue with one of everything, so that a request that wrongly went through
// would change something.
void seed(TestServer& server, const std::filesystem::path& files) {
  write_file(files / "a.jpg", "not decoded here");
  server.catalogue().run_blocking([&](Connection& c) {
    c.execute("INSERT INTO events (id, name, photo_count) VALUES (1, 'Ljeto', 2)");
    c.execute(
        "INSERT INTO photos (id, path, filename, event_id, duplicate_group, is_best_in_group) "
        "VALUES (1, ?, 'a.jpg', 1, 1, 1), (2, '/nowhere/b.jpg', 'b.jpg', 1, 1, 0)",
        {(files / "a.jpg").string()});
    c.execute("INSERT INTO people (id, name, face_count) VALUES (1, 'Ana', 1)");
    c.execute(
        "INSERT INTO faces (photo_id, person_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
        "VALUES (1, 1, 0, 0, 4, 4, 0.9)");
    c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, '[0.5]')",
              {c.last_insert_rowid()});
    c.execute("INSERT INTO scan_sessions (id, folder_path, status) VALUES (1, ?, 'done')",
              {files.string()});
  });
}

// Replaces the first {param} of `pattern` named `name` by `value`, the others by 1.
std::string fill_in(const std::string& pattern, const std::string& name, const std::string& value) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    if (open == std::string::npos) {
      out += pattern.substr(pos);
      break;
    }
    const std::size_t close = pattern.find('}', open);
    out += pattern.substr(pos, open - pos);
    out += pattern.substr(open + 1, close - open - 1) == name ? value : "1";
    pos = close + 1;
  }
  return out;
}

std::vector<std::string> params_of(const std::string& pattern) {
  std::vector<std::string> names;
  for (std::size_t open = pattern.find('{'); open != std::string::npos;
       open = pattern.find('{', open + 1))
    names.push_back(pattern.substr(open + 1, pattern.find('}', open) - open - 1));
  return names;
}

struct BodyCase {
  std::string target;
  std::string body;
};

// A body of the right shape, with `value` put at `key` (a list element when `in_list`).
std::string with(Json body, const std::string& key, const Json& value, bool in_list = false) {
  body[key] = in_list ? Json::array({value}) : value;
  return json_dumps(body);
}

std::vector<BodyCase> body_cases(const std::filesystem::path& files) {
  const Json number_junk = Json::array({nullptr, "7", 1.5, 1e300, Json(18446744073709551615ull),
                                        true, Json::array(), Json::object()});
  const Json text_junk = Json::array({nullptr, 7, 1.5, true, Json::array(), Json::object()});
  std::vector<BodyCase> cases;
  auto numbers = [&](const std::string& target, const Json& base, const std::string& key,
                     bool in_list = false) {
    for (const auto& v : number_junk) {
      // A declared body reads whole numbers from text as well; the free bodies do not.
      if (v.is_string() && target.find("/rename") != std::string::npos) continue;
      cases.push_back({target, with(base, key, v, in_list)});
    }
    // Ids start at 1.
    for (const Json& v : {Json(-1), Json(0)})
      cases.push_back({target, with(base, key, v, in_list)});
  };
  auto texts = [&](const std::string& target, const Json& base, const std::string& key) {
    for (const auto& v : text_junk) cases.push_back({target, with(base, key, v)});
  };
  const std::string folder = files.string();

  texts("/api/scan/start", Json{{"folder_path", folder}}, "folder_path");
  for (const char* target : {"/api/people/rename", "/api/events/rename"}) {
    numbers(target, Json{{"id", 1}, {"name", "Novo ime"}}, "id");
    texts(target, Json{{"id", 1}, {"name", "Novo ime"}}, "name");
  }
  const Json keep{{"keep_ids", Json::array({2})}, {"remove_ids", Json::array({1})}};
  for (const char* key : {"keep_ids", "remove_ids"}) {
    numbers("/api/duplicates/keep", keep, key, true);
    for (const Json& v : {Json(nullptr), Json("1"), Json(1), Json::object()})
      cases.push_back({"/api/duplicates/keep", with(keep, key, v)});
  }
  const Json move{{"photo_id", 2}, {"event_id", 1}};
  numbers("/api/photos/move-event", move, "photo_id");
  cases.push_back({"/api/photos/move-event", json_dumps(Json{{"event_id", nullptr}})});
  for (const Json& v : {Json("1"), Json(1.5), Json(-1), Json(0), Json(true), Json::array()})
    cases.push_back({"/api/photos/move-event", with(move, "event_id", v)});
  const Json plan{{"output_path", (files / "out").string()}, {"options", Json::object()}};
  texts("/api/plan/generate", plan, "output_path");
  for (const Json& v : {Json("x"), Json(7), Json::array()})
    cases.push_back({"/api/plan/generate", with(plan, "options", v)});
  const Json execute{
      {"plan", Json::object({{(files / "a.jpg").string(), (files / "o.jpg").string()}})},
      {"mode", "copy"},
      {"destination", (files / "out").string()}};
  for (const Json& v : {Json(nullptr), Json("x"), Json(7), Json::array()})
    cases.push_back({"/api/plan/execute", with(execute, "plan", v)});
  texts("/api/plan/execute", execute, "mode");
  // Only the two words there are: anything else was once carried out as a copy.
  for (const Json& v : {Json("delete"), Json("Move"), Json("")})
    cases.push_back({"/api/plan/execute", with(execute, "mode", v)});
  for (const Json& v : {Json(7), Json(true), Json::array(), Json::object()})
    cases.push_back({"/api/plan/execute", with(execute, "destination", v)});
  for (const char* target : {"/api/plan/undo", "/api/plan/journal"})
    texts(target, Json{{"destination", (files / "out").string()}}, "destination");
  for (const char* target : {"/api/scan/start", "/api/people/rename", "/api/events/rename",
                             "/api/duplicates/keep", "/api/photos/move-event", "/api/plan/generate",
                             "/api/plan/execute", "/api/plan/undo", "/api/plan/journal"}) {
    for (const char* body : {"null", "[]", "7", "\"text\""}) cases.push_back({target, body});
  }
  return cases;
}

bool client_error(int status) { return status >= 400 && status < 500; }

TEST(WrongTypes, PathAndQueryParametersAreRefusedWithA4xx) {
  TestServer server;
  TempDir files;
  seed(server, files.path());
  const std::string before = catalogue_dump(server);
  const Router router = build_router();
  for (const Route& route : router.routes()) {
    for (const std::string& name : params_of(route.pattern)) {
      for (const std::string& value : NOT_WHOLE_NUMBERS) {
        const std::string target = fill_in(route.pattern, name, value);
        const auto r = request(server.port(), route.method, target);
        EXPECT_TRUE(client_error(r.status))
            << route.method << " " << target << ": " << r.status << " " << r.body.substr(0, 200);
      }
      // Ids no row can have: a read may answer with nothing, anything else refuses.
      const bool plain_read = route.method == "GET" && !route.changes_state;
      for (const char* value : {"-1", "0", "9223372036854775807"}) {
        const std::string target = fill_in(route.pattern, name, value);
        const auto r = request(server.port(), route.method, target);
        EXPECT_TRUE(client_error(r.status) || (plain_read && r.status == 200))
            << route.method << " " << target << ": " << r.status << " " << r.body.substr(0, 200);
      }
    }
    for (const QueryParam& q : route.query) {
      if (q.is_text) continue;
      for (const std::string& value : NOT_WHOLE_NUMBERS) {
        const std::string target = fill_in(route.pattern, "", "") + "?" + q.name + "=" + value;
        const auto r = request(server.port(), route.method, target);
        EXPECT_TRUE(client_error(r.status))
            << route.method << " " << target << ": " << r.status << " " << r.body.substr(0, 200);
      }
    }
  }
  EXPECT_EQ(catalogue_dump(server), before);
}

TEST(WrongTypes, BodyValuesAreRefusedWithA4xxAndChangeNothing) {
  TestServer server;
  TempDir files;
  seed(server, files.path());
  const std::string before = catalogue_dump(server);
  for (const BodyCase& c : body_cases(files.path())) {
    const auto r = request(server.port(), "POST", c.target, c.body);
    EXPECT_TRUE(client_error(r.status))
        << c.target << " " << c.body << ": " << r.status << " " << r.body.substr(0, 200);
  }
  EXPECT_EQ(catalogue_dump(server), before);
  EXPECT_FALSE(std::filesystem::exists(files.path() / "out"));
}

}  // namespace
}  // namespace nimbrel::testing
