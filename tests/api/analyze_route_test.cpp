// Scene analysis driven the way the page drives it: the analysis stream over HTTP on a
// catalogue with real images, with the small stand-in model in the service's models
// folder; and a models folder without the model, whose error reaches the stream.
#include <gtest/gtest.h>

#include <fstream>

#include "api/http_client.h"
#include "api/test_server.h"
#include "clip_models_dir.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

void add_photo(Catalogue& catalogue, const fs::path& path) {
  catalogue.run_blocking([&](Connection& c) {
    c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
              {path.string(), path.filename().string()});
  });
}

TEST(AnalyzeRoute, StreamsTheAnalysisAndFillsTheColumns) {
  const auto shared = test::clip_shared_dir();
  if (!shared) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  const fs::path tiny = *shared / "test-models" / "tiny-clip";
  std::ifstream in(tiny / "expected.json");
  const Json expected = Json::parse(in);

  TestServer server;
  for (const char* name : {"astronaut.png", "chelsea.png"})
    add_photo(server.catalogue(), *shared / "test-models" / "images" / name);

  // No model yet: the start event, then the load failure as the stream's error event.
  auto r = request(server.port(), "GET", "/api/analyze/start");
  EXPECT_EQ(r.status, 200);
  auto lines = data_lines(r.body);
  ASSERT_EQ(lines.size(), 2u) << r.body;
  EXPECT_EQ(lines[0], R"({"status": "processing", "total": 2, "processed": 0, "percent": 0})");
  const Json error = json_parse(lines[1]);
  EXPECT_EQ(error["status"], "error");
  const std::string message = error["message"].get<std::string>();
  EXPECT_NE(message.find("clip-vit-base-patch32/model.safetensors is missing"), std::string::npos)
      << message;
  EXPECT_NE(message.find("make models"), std::string::npos) << message;

  // With the model in place the next run loads it and analyses both photos.
  fs::create_directories(server.root() / "models");
  fs::copy_file(tiny / "ViT-B-32.pt", server.root() / "models" / "ViT-B-32.pt");
  fs::copy_file(*shared / "models" / "bpe_simple_vocab_16e6.txt.gz",
                server.root() / "models" / "bpe_simple_vocab_16e6.txt.gz");
  r = request(server.port(), "GET", "/api/analyze/start");
  EXPECT_EQ(data_lines(r.body),
            (std::vector<std::string>{
                R"({"status": "processing", "total": 2, "processed": 0, "percent": 0})",
                R"({"status": "processing", "total": 2, "processed": 2, "percent": 100.0})",
                R"({"status": "done", "total": 2, "processed": 2, "percent": 100.0})"}));
  const Rows rows = server.catalogue().run_blocking([](Connection& c) {
    return c.query("SELECT filename, clip_labels, processed_at FROM photos ORDER BY id");
  });
  ASSERT_EQ(rows.size(), 2u);
  for (const Row& row : rows) {
    EXPECT_TRUE(row["processed_at"].is_string());
    const Json labels = json_parse(row["clip_labels"].get<std::string>());
    const Json& want = expected["images"][row["filename"].get<std::string>()]["labels"];
    for (const auto& [key, value] : want.items())
      EXPECT_NEAR(labels.at(key).get<double>(), value.get<double>(), 1e-4) << key;
  }

  r = request(server.port(), "GET", "/api/analyze/start");
  EXPECT_EQ(
      data_lines(r.body),
      (std::vector<std::string>{
          R"({"status": "done", "total": 0, "processed": 0, "message": "Sve slike su ve\u0107 obra\u0111ene."})"}));
}

}  // namespace
}  // namespace nimbrel::testing
