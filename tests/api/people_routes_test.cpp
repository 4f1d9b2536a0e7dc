// The user's corrections of the people over HTTP: faces with known embeddings seeded into a
// real catalogue, edited through the routes, re-clustered through the clustering stream (and
// once through a real detection run), and every edit checked to survive and to undo exactly.
#include <gtest/gtest.h>

#include <cmath>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "unit/face_engine/shared_models.h"

namespace nimbrel::testing {
namespace {

// A unit vector at `degrees` in the plane of the first two axes (or, with `lift`, tilted
// toward the third): cosine distance between two in the plane is 1 - cos(difference), so
// faces 60 degrees apart or less are neighbours of the clustering.
std::string at_angle(double degrees, double lift = 0) {
  Json v = Json::array();
  const double r = degrees * M_PI / 180.0;
  const double flat = std::cos(lift * M_PI / 180.0);
  v.push_back(flat * std::cos(r));
  v.push_back(flat * std::sin(r));
  v.push_back(std::sin(lift * M_PI / 180.0));
  for (int i = 3; i < 16; ++i) v.push_back(0.0);
  return json_dumps(v);
}

class PeopleRoutes : public ::testing::Test {
 protected:
  // One photo per face, dated so that later faces are on newer photos.
  std::int64_t add_face(const std::string& embedding, double confidence = 0.9) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      const auto n = c.integer_of("SELECT COUNT(*) FROM photos");
      const std::string name = "p" + std::to_string(n) + ".jpg";
      const std::string day = (n < 9 ? "0" : "") + std::to_string(n + 1);
      const std::string taken = "2020-01-" + day + "T10:00:00";
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, processed_at) VALUES (?, ?, ?, "
          "datetime('now'))",
          {"/lib/" + name, name, taken});
      const auto photo = c.last_insert_rowid();
      c.execute(
          "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
          "VALUES (?, 1, 2, 30, 40, ?)",
          {photo, confidence});
      const auto face = c.last_insert_rowid();
      c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
                {face, embedding});
      return face;
    });
  }
  std::int64_t photo_of(std::int64_t face) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      return c.integer_of("SELECT photo_id FROM faces WHERE id = ?", {face});
    });
  }
  Json person_of(std::int64_t face) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      return c.query_one("SELECT person_id FROM faces WHERE id = ?", {face})["person_id"];
    });
  }
  Json person(std::int64_t id) {
    for (const Json& p : get("/api/people/details"))
      if (p["id"] == id) return p;
    return nullptr;
  }
  // Every row the corrections can touch, as text, for exact before/after comparisons.
  std::string rows() {
    return server_.catalogue().run_blocking([](Connection& c) {
      std::string out;
      for (const char* sql : {"SELECT * FROM people ORDER BY id",
                              "SELECT id, person_id, pinned FROM faces ORDER BY id",
                              "SELECT * FROM face_rejections ORDER BY face_id, person_id"})
        for (const Row& r : c.query(sql)) out += json_dumps(r) + "\n";
      return out;
    });
  }

  // The rows of the user's own people, their faces and the refusals: what no re-clustering
  // may change.
  std::string user_rows() {
    return server_.catalogue().run_blocking([](Connection& c) {
      std::string out;
      for (const char* sql :
           {"SELECT * FROM people WHERE confirmed = 1 ORDER BY id",
            "SELECT f.id, f.person_id, f.pinned FROM faces f JOIN people p ON p.id = f.person_id "
            "WHERE p.confirmed = 1 ORDER BY f.id",
            "SELECT * FROM face_rejections ORDER BY face_id, person_id"})
        for (const Row& r : c.query(sql)) out += json_dumps(r) + "\n";
      return out;
    });
  }

  Json get(const std::string& target) {
    const auto r = request(server_.port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json_parse(r.body);
  }
  HttpReply post(const std::string& target, const Json& body) {
    return request(server_.port(), "POST", target, json_dumps(body));
  }
  Json ok(const std::string& target, const Json& body) {
    const auto r = post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << json_dumps(body) << " " << r.body;
    return json_parse(r.body);
  }
  // Re-clusters through the stream; its last event.
  Json cluster() {
    const auto r = request(server_.port(), "GET", "/api/faces/cluster");
    EXPECT_EQ(r.status, 200);
    const auto lines = data_lines(r.body);
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? Json() : json_parse(lines.back());
  }

  TestServer server_;
};

TEST_F(PeopleRoutes, ReadsAPersonsPhotosFacesAndTheFacesWithoutAPerson) {
  const auto a1 = add_face(at_angle(0), 0.7), a2 = add_face(at_angle(10), 0.95),
             a3 = add_face(at_angle(20), 0.8);
  const auto b1 = add_face(at_angle(120)), b2 = add_face(at_angle(125));
  // Too far from everything to be clustered; the last two are within the review's looser
  // reach of one another (cosine distance 0.55): one group of two, then one of one.
  const auto n1 = add_face(at_angle(0, -90)), n2 = add_face(at_angle(0, 90)),
             n3 = add_face(at_angle(300, 26.7));
  const Json done = cluster();
  EXPECT_EQ(json_dumps(done),
            R"({"status": "done", "people_found": 2, "faces_clustered": 5, "faces_total": 8, )"
            R"("outliers": 3, "people": 2})");

  const Json details = get("/api/people/details");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(json_dumps(details[0]), R"({"id": )" + json_dumps(details[0]["id"]) +
                                        R"(, "name": "Person 1", "face_count": 3, )"
                                        R"("hidden": false, "cover_face_id": null})");
  const auto a = details[0]["id"].get<std::int64_t>();
  const std::string base = "/api/people/" + std::to_string(a);

  // Newest first, paged, each photo with the person's face on it.
  Json page = get(base + "/photos?offset=0&limit=2");
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["photos"].size(), 2u);
  EXPECT_EQ(page["photos"][0]["id"], photo_of(a3));
  EXPECT_EQ(page["photos"][0]["face_id"], a3);
  EXPECT_EQ(page["photos"][0]["filename"], "p2.jpg");
  EXPECT_EQ(page["photos"][0]["taken_at"], "2020-01-03T10:00:00");
  EXPECT_EQ(page["photos"][1]["id"], photo_of(a2));
  page = get(base + "/photos?offset=2&limit=2");
  ASSERT_EQ(page["photos"].size(), 1u);
  EXPECT_EQ(page["photos"][0]["face_id"], a1);

  // Most confident first; automatic until the user pins them.
  Json faces = get(base + "/faces");
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(json_dumps(faces[0]), R"({"id": )" + std::to_string(a2) + R"(, "photo_id": )" +
                                      std::to_string(photo_of(a2)) +
                                      R"(, "bbox": [1, 2, 30, 40], "confidence": 0.95, )"
                                      R"("source": "auto"})");
  ok("/api/people/rename", {{"id", a}, {"name", "Ana"}});
  for (const Json& f : get(base + "/faces")) EXPECT_EQ(f["source"], "user");

  Json review = get("/api/faces/unassigned?offset=0&limit=10");
  EXPECT_EQ(review["total"], 3);
  ASSERT_EQ(review["faces"].size(), 3u);
  std::vector<std::int64_t> order;
  for (const Json& f : review["faces"]) order.push_back(f["id"].get<std::int64_t>());
  EXPECT_EQ(order, (std::vector<std::int64_t>{n2, n3, n1}));
  EXPECT_EQ(review["faces"][0]["group"], 0);
  EXPECT_EQ(review["faces"][0]["group_size"], 2);
  EXPECT_EQ(review["faces"][2]["group"], 1);
  EXPECT_EQ(review["faces"][2]["group_size"], 1);
  review = get("/api/faces/unassigned?offset=2&limit=10");
  ASSERT_EQ(review["faces"].size(), 1u);
  EXPECT_EQ(review["faces"][0]["id"], n1);
  (void)b1, (void)b2;
}

TEST_F(PeopleRoutes, RefusesWhatItCannotDoAndChangesNothing) {
  const auto a1 = add_face(at_angle(0)), a2 = add_face(at_angle(10));
  add_face(at_angle(120));
  add_face(at_angle(125));
  const auto loner = add_face(at_angle(0, 90));
  const auto placeholder = server_.catalogue().run_blocking([](Connection& c) {
    c.execute("INSERT INTO photos (path, filename) VALUES ('/lib/empty.jpg', 'empty.jpg')");
    c.execute("INSERT INTO faces (photo_id, confidence) VALUES (?, 0.0)", {c.last_insert_rowid()});
    return c.last_insert_rowid();
  });
  cluster();
  const Json people = get("/api/people/details");
  const auto a = people[0]["id"].get<std::int64_t>(), b = people[1]["id"].get<std::int64_t>();
  const std::string before = rows();

  struct Case {
    const char* route;
    Json body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"/api/people/merge", {{"ids", {a}}, {"into", a}}, 400, "Cannot merge a person into itself"},
      {"/api/people/merge",
       {{"ids", {b, a}}, {"into", a}},
       400,
       "Cannot merge a person into itself"},
      {"/api/people/merge", {{"ids", Json::array()}, {"into", a}}, 400, "ids must not be empty"},
      {"/api/people/merge", {{"ids", {b, 999}}, {"into", a}}, 404, "Person 999 not found"},
      {"/api/people/merge", {{"ids", {b}}, {"into", 999}}, 404, "Person 999 not found"},
      {"/api/people/merge", {{"ids", "1,2"}, {"into", a}}, 400, "ids must be a list of ids"},
      {"/api/people/merge", {{"ids", {b}}}, 400, "into must be an id"},
      {"/api/faces/assign",
       {{"face_ids", Json::array()}, {"person_id", b}},
       400,
       "face_ids must not be empty"},
      {"/api/faces/assign", {{"face_ids", {a1, 999}}, {"person_id", b}}, 404, "Face 999 not found"},
      {"/api/faces/assign", {{"face_ids", {a1}}, {"person_id", 999}}, 404, "Person 999 not found"},
      {"/api/faces/assign",
       {{"face_ids", {placeholder}}, {"person_id", b}},
       400,
       "Face " + std::to_string(placeholder) + " marks a photo without faces, not a face"},
      {"/api/faces/assign", {{"face_ids", {a1}}}, 400, "Give either person_id or new_person"},
      {"/api/faces/assign",
       {{"face_ids", {a1}}, {"person_id", b}, {"new_person", "X"}},
       400,
       "Give either person_id or new_person"},
      {"/api/faces/assign",
       {{"face_ids", {a1}}, {"new_person", " \t"}},
       400,
       "The name must not be empty"},
      {"/api/faces/unassign", {{"face_ids", Json::array()}}, 400, "face_ids must not be empty"},
      {"/api/faces/unassign",
       {{"face_ids", {a2, loner}}},
       400,
       "Face " + std::to_string(loner) + " has no person"},
      {"/api/faces/unassign", {{"face_ids", {999}}}, 404, "Face 999 not found"},
      {"/api/people/hide", {{"id", 999}, {"hidden", true}}, 404, "Person 999 not found"},
      {"/api/people/hide", {{"id", a}, {"hidden", "yes"}}, 400, "hidden must be true or false"},
      {"/api/people/cover",
       {{"person_id", b}, {"face_id", a1}},
       400,
       "Face " + std::to_string(a1) + " is not a face of person " + std::to_string(b)},
      {"/api/people/cover", {{"person_id", a}, {"face_id", 999}}, 404, "Face 999 not found"},
      {"/api/people/cover", {{"person_id", 999}, {"face_id", a1}}, 404, "Person 999 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + json_dumps(c.body));
    const auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json_parse(r.body), Json({{"detail", c.detail}}));
    EXPECT_EQ(rows(), before);
  }
  for (const char* target : {"/api/people/999/photos", "/api/people/999/faces"}) {
    const auto r = request(server_.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
  }
  const auto r = request(server_.port(), "POST", "/api/people/undo");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail": "Nothing to undo"})");
}

TEST_F(PeopleRoutes, EveryEditSurvivesTwoReclusterings) {
  // Four clusters: A (0-20 degrees), B (90-100), C (180-190), D (270-280).
  const auto a1 = add_face(at_angle(0)), a2 = add_face(at_angle(10)), a3 = add_face(at_angle(20));
  const auto b1 = add_face(at_angle(90)), b2 = add_face(at_angle(100));
  const auto c1 = add_face(at_angle(180)), c2 = add_face(at_angle(190));
  const auto d1 = add_face(at_angle(270)), d2 = add_face(at_angle(280));
  cluster();
  const auto id_of = [this](std::int64_t face) { return person_of(face).get<std::int64_t>(); };
  const auto a = id_of(a1), b = id_of(b1), c = id_of(c1), d = id_of(d1);

  // A and B are one person, named; C's first face is someone else; D's first face is not
  // D; D is hidden; A's cover is its second face. A's last face belongs to a new person,
  // so A's cluster holds the pins of two people.
  ok("/api/people/merge", {{"ids", {b}}, {"into", a}});
  ok("/api/people/rename", {{"id", a}, {"name", "Ana"}});
  const auto carl =
      ok("/api/faces/assign", {{"face_ids", {c1}}, {"new_person", "Carl"}})["person_id"]
          .get<std::int64_t>();
  ok("/api/faces/unassign", {{"face_ids", {d1}}});
  ok("/api/people/hide", {{"id", d}, {"hidden", true}});
  ok("/api/people/cover", {{"person_id", a}, {"face_id", a2}});
  const auto zed = ok("/api/faces/assign", {{"face_ids", {a3}}, {"new_person", "Zed"}})["person_id"]
                       .get<std::int64_t>();

  const auto check = [&](const char* round) {
    SCOPED_TRACE(round);
    for (const auto f : {a1, a2, b1, b2}) EXPECT_EQ(person_of(f), a) << "face " << f;
    EXPECT_EQ(person_of(a3), zed);
    EXPECT_EQ(person_of(c1), carl);
    EXPECT_EQ(person_of(d1), nullptr);
    EXPECT_EQ(person_of(d2), d);
    const Json ana = person(a), hidden = person(d);
    EXPECT_EQ(ana["name"], "Ana");
    EXPECT_EQ(ana["cover_face_id"], a2);
    EXPECT_EQ(ana["hidden"], false);
    EXPECT_EQ(hidden["hidden"], true);
    EXPECT_EQ(person(b), nullptr);
  };
  check("after the edits");
  // C's other face was left to the clustering: its cluster now holds Carl's pin.
  const Json first = cluster();
  EXPECT_EQ(first["people"], 4);
  check("first re-clustering");
  EXPECT_EQ(person_of(c2), carl);
  EXPECT_EQ(person(c), nullptr);

  // New faces: near Ana's pins, near Zed's pin (both in the one cluster), beside the face
  // that refused D, and a new pair of strangers.
  const auto near_ana = add_face(at_angle(2)), near_zed = add_face(at_angle(22));
  const auto near_d1 = add_face(at_angle(268));
  const auto s1 = add_face(at_angle(0, 90)), s2 = add_face(at_angle(10, 88));
  const Json second = cluster();
  check("second re-clustering");
  EXPECT_EQ(person_of(near_ana), a);
  EXPECT_EQ(person_of(near_zed), zed);
  EXPECT_EQ(person_of(near_d1), d);
  EXPECT_EQ(person_of(c2), carl);
  EXPECT_EQ(person_of(s1), person_of(s2));
  const Json stranger = person(person_of(s1).get<std::int64_t>());
  EXPECT_EQ(stranger["name"], "Person 1");
  EXPECT_EQ(second["people"], 5);
  EXPECT_EQ(person(a)["face_count"], 5);

  // All of it is data in the catalogue: opening it again and clustering once more change
  // nothing of the user's people.
  const std::string stored = user_rows();
  server_.catalogue().init_db();
  cluster();
  EXPECT_EQ(user_rows(), stored);
}

// Lists of a thousand faces are checked as a whole: repeats count once, and one unknown
// face, placeholder or face without a person anywhere in the list refuses the edit before
// any row changes; a large edit that goes through undoes to the exact rows.
TEST_F(PeopleRoutes, ThousandFaceListsAreCheckedWholeAndUndoneExactly) {
  constexpr int PER_GROUP = 600;
  std::vector<std::int64_t> group_a, group_b;
  std::int64_t loner = 0, placeholder = 0;
  server_.catalogue().run_blocking([&](Connection& c) {
    const auto face = [&c](const std::string& embedding) {
      c.execute("INSERT INTO photos (path, filename) VALUES (?, 'f.jpg')",
                {"/lib/" + std::to_string(c.integer_of("SELECT COUNT(*) FROM photos")) + ".jpg"});
      c.execute(
          "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
          "VALUES (?, 1, 2, 30, 40, 0.9)",
          {c.last_insert_rowid()});
      const auto id = c.last_insert_rowid();
      // "[]" stands for the placeholder of a photo searched without faces.
      if (embedding != "[]")
        c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
                  {id, embedding});
      return id;
    };
    for (int i = 0; i < PER_GROUP; ++i) {
      group_a.push_back(face(at_angle(i % 20, i % 7)));
      group_b.push_back(face(at_angle(120 + i % 20, i % 7)));
    }
    loner = face(at_angle(0, 90));
    placeholder = face("[]");
  });
  cluster();
  const auto a = person_of(group_a[0]).get<std::int64_t>();
  const auto b = person_of(group_b[0]).get<std::int64_t>();
  ASSERT_NE(a, b);
  const std::string before = rows();

  // Every face of both groups, each twice, with `extra` deep inside the list.
  const auto listed = [&](std::int64_t extra) {
    Json ids = Json::array();
    for (int twice = 0; twice < 2; ++twice) {
      for (std::size_t i = 0; i < group_a.size(); ++i) {
        ids.push_back(group_a[i]);
        ids.push_back(group_b[i]);
        if (twice == 1 && i == group_a.size() / 2 && extra) ids.push_back(extra);
      }
    }
    return ids;
  };
  struct Case {
    const char* route;
    Json body;
    int status;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {"/api/faces/assign",
       {{"face_ids", listed(987654)}, {"person_id", b}},
       404,
       "Face 987654 not found"},
      {"/api/faces/assign",
       {{"face_ids", listed(placeholder)}, {"new_person", "Zed"}},
       400,
       "Face " + std::to_string(placeholder) + " marks a photo without faces, not a face"},
      {"/api/faces/unassign",
       {{"face_ids", listed(loner)}},
       400,
       "Face " + std::to_string(loner) + " has no person"},
      {"/api/faces/unassign", {{"face_ids", listed(987654)}}, 404, "Face 987654 not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.route) + " " + c.detail);
    const auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json_parse(r.body), Json({{"detail", c.detail}}));
    EXPECT_EQ(rows(), before);
  }
  EXPECT_EQ(post("/api/people/undo", Json::object()).status, 409);

  // The same lists without the fault go through, then undo to the exact rows.
  Json just_a = Json::array();
  for (int twice = 0; twice < 2; ++twice)
    for (const auto id : group_a) just_a.push_back(id);
  const std::vector<Case> accepted = {
      {"/api/faces/assign", {{"face_ids", just_a}, {"person_id", b}}, 200, "assign"},
      {"/api/faces/assign", {{"face_ids", listed(0)}, {"new_person", "Zed"}}, 200, "assign"},
      {"/api/faces/unassign", {{"face_ids", listed(0)}}, 200, "unassign"},
      {"/api/people/merge", {{"ids", {a, a}}, {"into", b}}, 200, "merge"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(std::string(c.route) + " " + c.detail);
    ok(c.route, c.body);
    const Json details = get("/api/people/details");
    if (std::string(c.route) == "/api/faces/unassign") {
      EXPECT_TRUE(details.empty()) << details;
    } else {
      ASSERT_EQ(details.size(), 1u) << details;
      EXPECT_EQ(details[0]["face_count"], 2 * PER_GROUP);
      for (const auto face : {group_a.front(), group_a.back(), group_b.back()})
        EXPECT_EQ(person_of(face), details[0]["id"]);
    }
    EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], c.detail);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(PeopleRoutes, UndoRestoresTheExactRowsOfEachKindOfEdit) {
  const auto a1 = add_face(at_angle(0)), a2 = add_face(at_angle(10));
  const auto b1 = add_face(at_angle(120)), b2 = add_face(at_angle(125));
  const auto c1 = add_face(at_angle(240)), c2 = add_face(at_angle(250));
  cluster();
  const auto id_of = [this](std::int64_t face) { return person_of(face).get<std::int64_t>(); };
  const auto a = id_of(a1), b = id_of(b1), c = id_of(c1);
  // Some of the user's state already there, for the edits to change and undo to bring back.
  ok("/api/faces/unassign", {{"face_ids", {c2}}});
  ok("/api/people/rename", {{"id", b}, {"name", "Bo"}});

  struct Case {
    const char* kind;
    const char* route;
    Json body;
  };
  const std::vector<Case> cases = {
      {"merge", "/api/people/merge", {{"ids", {b, c}}, {"into", a}}},
      {"assign", "/api/faces/assign", {{"face_ids", {a2, b1}}, {"person_id", c}}},
      {"assign", "/api/faces/assign", {{"face_ids", {b1, b2}}, {"new_person", "Dee"}}},
      {"assign", "/api/faces/assign", {{"face_ids", {c2}}, {"person_id", c}}},
      {"unassign", "/api/faces/unassign", {{"face_ids", {a1, b2}}}},
      {"hide", "/api/people/hide", {{"id", b}, {"hidden", true}}},
      {"cover", "/api/people/cover", {{"person_id", a}, {"face_id", a2}}},
      {"rename", "/api/people/rename", {{"id", a}, {"name", "Ana"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + json_dumps(k.body));
    const std::string before = rows();
    ok(k.route, k.body);
    EXPECT_NE(rows(), before);
    const Json undone = ok("/api/people/undo", Json::object());
    EXPECT_EQ(undone, Json({{"ok", true}, {"undone", k.kind}}));
    EXPECT_EQ(rows(), before);
  }

  // Several edits come back one by one, newest first, as far as the user went.
  const std::string start = rows();
  ok("/api/people/merge", {{"ids", {c}}, {"into", b}});
  const std::string merged = rows();
  ok("/api/people/hide", {{"id", b}, {"hidden", true}});
  ok("/api/faces/assign", {{"face_ids", {a1}}, {"person_id", b}});
  EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], "assign");
  EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], "hide");
  EXPECT_EQ(rows(), merged);
  EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], "merge");
  EXPECT_EQ(rows(), start);
  EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], "rename");
  EXPECT_EQ(ok("/api/people/undo", Json::object())["undone"], "unassign");
  EXPECT_EQ(post("/api/people/undo", Json::object()).status, 409);
  (void)b2;
}

TEST_F(PeopleRoutes, TheThumbnailCropsTheCoverFace) {
  // The cover is the person's least confident face: only the choice can make the crop its.
  TempDir photos;
  const auto shared = nimbrel::test::shared_dir();
  if (shared.empty()) GTEST_SKIP() << nimbrel::test::NO_SHARED_MODELS;
  const auto f1 = add_face(at_angle(0), 0.9), f2 = add_face(at_angle(5), 0.5);
  server_.catalogue().run_blocking([&](Connection& c) {
    std::filesystem::copy_file(shared / "test-models/images/astronaut.png",
                               photos.path() / "a.png");
    std::filesystem::copy_file(shared / "test-models/images/chelsea.png", photos.path() / "c.png");
    c.execute("UPDATE photos SET path = ? WHERE id = (SELECT photo_id FROM faces WHERE id = ?)",
              {(photos.path() / "a.png").string(), f1});
    c.execute("UPDATE photos SET path = ? WHERE id = (SELECT photo_id FROM faces WHERE id = ?)",
              {(photos.path() / "c.png").string(), f2});
  });
  cluster();
  const auto p = person_of(f1).get<std::int64_t>();
  const auto crop = [&] {
    return request(server_.port(), "GET", "/api/thumb/person/" + std::to_string(p)).body;
  };
  const std::string before = crop();
  ok("/api/people/cover", {{"person_id", p}, {"face_id", f2}});
  const std::string after = crop();
  EXPECT_NE(after, before);
  ok("/api/people/undo", Json::object());
  EXPECT_EQ(crop(), before);
  const Json people = get("/api/people");
  EXPECT_EQ(people[0]["thumbnail_path"], (photos.path() / "a.png").string());
}

TEST_F(PeopleRoutes, ADetectionRunOnNewPhotosKeepsEveryEdit) {
  const auto shared = nimbrel::test::shared_dir();
  if (shared.empty()) GTEST_SKIP() << nimbrel::test::NO_SHARED_MODELS;
  const nimbrel::test::TestModelsDir models(shared);
  server_.set_models_dir(models.path());
  TempDir photos;
  const auto add_photo = [&](const char* name) {
    std::filesystem::copy_file(shared / "test-models/images/astronaut.png", photos.path() / name);
    server_.catalogue().run_blocking([&](Connection& c) {
      c.execute("INSERT INTO photos (path, filename, processed_at) VALUES (?, ?, datetime('now'))",
                {(photos.path() / name).string(), name});
    });
  };
  add_photo("a.png");
  add_photo("b.png");
  add_photo("c.png");
  ASSERT_EQ(data_lines(request(server_.port(), "GET", "/api/faces/detect").body).size(), 4u);
  const Json people = get("/api/people/details");
  ASSERT_EQ(people.size(), 1u);
  const auto astronaut = people[0]["id"].get<std::int64_t>();
  const Json faces = get("/api/people/" + std::to_string(astronaut) + "/faces");
  ASSERT_EQ(faces.size(), 3u);
  const auto f1 = faces[0]["id"].get<std::int64_t>(), f2 = faces[1]["id"].get<std::int64_t>(),
             f3 = faces[2]["id"].get<std::int64_t>();

  // The second face is not the astronaut; the third is someone of the user's own; the
  // astronaut is named, hidden and has a cover.
  ok("/api/faces/unassign", {{"face_ids", {f2}}});
  const auto twin =
      ok("/api/faces/assign", {{"face_ids", {f3}}, {"new_person", "Twin"}})["person_id"];
  ok("/api/people/rename", {{"id", astronaut}, {"name", "Astronaut"}});
  ok("/api/people/hide", {{"id", astronaut}, {"hidden", true}});
  ok("/api/people/cover", {{"person_id", astronaut}, {"face_id", f1}});

  add_photo("d.png");
  const auto lines = data_lines(request(server_.port(), "GET", "/api/faces/detect").body);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json_parse(lines.back())["faces_total"], 4);

  EXPECT_EQ(person_of(f1), astronaut);
  EXPECT_EQ(person_of(f3), twin);
  // The refused face is never the astronaut's again; its cluster also holds Twin's pin,
  // which it does not refuse.
  EXPECT_EQ(person_of(f2), twin);
  const Json a = person(astronaut);
  EXPECT_EQ(a["name"], "Astronaut");
  EXPECT_EQ(a["hidden"], true);
  EXPECT_EQ(a["cover_face_id"], f1);
  EXPECT_EQ(person(twin.get<std::int64_t>())["name"], "Twin");
  // The new face is the same face as all the others: it goes with a nearest pin (both
  // people have one at distance 0), never to no one.
  const auto f4 = server_.catalogue().run_blocking(
      [](Connection& c) { return c.integer_of("SELECT MAX(id) FROM faces"); });
  EXPECT_TRUE(person_of(f4) == astronaut || person_of(f4) == twin);
  EXPECT_EQ(get("/api/people/details").size(), 2u);
}

}  // namespace
}  // namespace nimbrel::testing
