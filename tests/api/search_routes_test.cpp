// Finding photos by likeness over HTTP, against a catalogue seeded by the test.
#include <gtest/gtest.h>

#include "api/http_client.h"
#include "api/test_server.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

class SimilarRoute : public ::testing::Test {
 protected:
  std::int64_t add(const std::string& name, const Json& hash, const Json& quality) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, perceptual_hash, quality_score, file_size, width, "
          "height, taken_at) VALUES (?, ?, ?, ?, 2048, 640, 480, '2024-06-01T20:15:00')",
          {"/lib/" + name, name, hash, quality});
      return c.last_insert_rowid();
    });
  }
  Json get(const std::string& target, int want_status = 200) {
    const auto r = request(server_.port(), "GET", target);
    EXPECT_EQ(r.status, want_status) << target << ": " << r.body;
    return json_parse(r.body);
  }
  TestServer server_;
};

TEST_F(SimilarRoute, GroupsWithinTheDefaultDistanceBestFirst) {
  const auto a = add("a.jpg", "8f373714acfcf4d0", 40.0);
  const auto b = add("b.jpg", "8f373714acfcf4d7", 60.0);  // 3 bits from a
  add("c.jpg", "8f373714acfc0bd0", 99.0);                 // 8 bits from a
  add("d.jpg", nullptr, 99.0);

  const Json groups = get("/api/duplicates/similar");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["group_id"], 1);
  EXPECT_EQ(groups[0]["count"], 2);
  // Keys in a fixed order, values as stored.
  EXPECT_EQ(
      json_dumps(groups[0]["photos"][0]),
      R"({"id": )" + std::to_string(b) +
          R"(, "path": "/lib/b.jpg", "filename": "b.jpg", "taken_at": "2024-06-01T20:15:00", )"
          R"("quality_score": 60.0, "file_size": 2048, "width": 640, "height": 480, )"
          R"("perceptual_hash": "8f373714acfcf4d7", "distance": 0})");
  EXPECT_EQ(groups[0]["photos"][1]["id"], a);
  EXPECT_EQ(groups[0]["photos"][1]["distance"], 3);

  EXPECT_EQ(get("/api/duplicates/similar?distance=8")[0]["count"], 3);
  EXPECT_EQ(get("/api/duplicates/similar?distance=2"), Json::array());
  EXPECT_EQ(get("/api/duplicates/similar?distance=8&limit=0"), Json::array());
}

TEST_F(SimilarRoute, DistanceOutsideItsRangeIsRefused) {
  for (const char* bad : {"-1", "17", "1000", "six", "6.5", ""}) {
    const Json reply = get(std::string("/api/duplicates/similar?distance=") + bad, 422);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("query.distance: "))
        << bad << ": " << reply;
  }
  get("/api/duplicates/similar?distance=0");
  get("/api/duplicates/similar?distance=16");
}

}  // namespace
}  // namespace nimbrel::testing
