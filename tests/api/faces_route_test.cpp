// Face detection driven the way the page drives it: the job's stream on the real detector,
// then the people list and a person's face crop cut from the stored box.
#include <gtest/gtest.h>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"
#include "imaging/image_io.h"
#include "unit/face_engine/shared_models.h"

namespace nimbrel::testing {
namespace {

TEST(FacesRoute, StreamsDetectionAndServesThePersonsFaceCrop) {
  const auto shared = nimbrel::test::shared_dir();
  if (shared.empty()) GTEST_SKIP() << nimbrel::test::NO_SHARED_MODELS;
  const nimbrel::test::TestModelsDir models(shared);
  TestServer server;
  server.set_models_dir(models.path());
  TempDir photos;
  for (const char* name : {"a.png", "b.png"}) {
    std::filesystem::copy_file(shared / "test-models/images/astronaut.png", photos.path() / name);
    server.catalogue().run_blocking([&](Connection& c) {
      c.execute("INSERT INTO photos (path, filename, processed_at) VALUES (?, ?, datetime('now'))",
                {(photos.path() / name).string(), name});
    });
  }

  auto r = request(server.port(), "GET", "/api/faces/detect");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      data_lines(r.body),
      (std::vector<std::string>{
          R"({"status": "detecting", "total": 2, "processed": 0, "percent": 0})",
          R"({"status": "detecting", "total": 2, "processed": 2, "percent": 100.0})",
          R"({"status": "clustering", "message": "Grupi\u0161em lica po osobama..."})",
          R"({"status": "done", "total": 2, "processed": 2, "percent": 100.0, "people_found": 1, "faces_clustered": 2, "faces_total": 2, "outliers": 0})"}));

  const Json people = json_parse(request(server.port(), "GET", "/api/people").body);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0]["name"], "Person 1");
  EXPECT_EQ(people[0]["face_count"], 2);
  const auto id = people[0]["id"].get<std::int64_t>();

  // The crop is the face box with its margins (91x119 plus 0.3 / 0.4 of it each side),
  // fitted within 200x200.
  r = request(server.port(), "GET", "/api/thumb/person/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/jpeg");
  init_vips();
  const vips::VImage crop = vips::VImage::new_from_buffer(r.body.data(), r.body.size(), "");
  EXPECT_EQ(crop.height(), 200);
  EXPECT_NEAR(crop.width(), 200.0 * (91 + 2 * 27) / (119 + 2 * 47), 2.0);

  // A rename survives the next run that finds new photos.
  r = request(server.port(), "POST", "/api/people/rename",
              json_dumps(Json{{"id", id}, {"name", "Astronaut"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::filesystem::copy_file(shared / "test-models/images/astronaut.png", photos.path() / "c.png");
  server.catalogue().run_blocking([&](Connection& c) {
    c.execute(
        "INSERT INTO photos (path, filename, processed_at) VALUES (?, 'c.png', datetime('now'))",
        {(photos.path() / "c.png").string()});
  });
  r = request(server.port(), "GET", "/api/faces/detect");
  ASSERT_EQ(data_lines(r.body).size(), 4u) << r.body;
  const Json after = json_parse(request(server.port(), "GET", "/api/people").body);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["name"], "Astronaut");
  EXPECT_EQ(after[0]["face_count"], 3);
}

}  // namespace
}  // namespace nimbrel::testing
