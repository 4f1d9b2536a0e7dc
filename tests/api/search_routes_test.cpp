// Finding photos by likeness and by words over HTTP, against a catalogue seeded by the
// test; the words go through the small stand-in CLIP model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "api/http_client.h"
#include "api/test_server.h"
#include "clip_models_dir.h"
#include "common/json_text.h"

namespace nimbrel::testing {
namespace {

// Drives the duplicate and text search routes over a real loopback connection and compares the
// JSON replies with values worked out here. Each test inserts rows straight into the catalogue,
// sends a GET and checks status, order and fields, so no scan or analysis runs. The text searches
// first copy a model and its vocabulary into the server's folder, which has to happen before a
// query needs them. Their expected ranking comes from cosines computed independently from the
// stored embeddings and a table of known text features.
class SimilarRoute : public ::testing::Test {
 protected:
  // Hash and quality are Json so that a test can pass nullptr and store NULL. The row id is read
  // inside the same job as the insert, on the same connection, so it belongs to this photo.
  std::int64_t add(const std::string& name, const Json& hash, const Json& quality) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, perceptual_hash, quality_score, file_size, width, "
          "height, taken_at) VALUES (?, ?, ?, ?, 2048, 640, 480, '2024-06-01T20:15:00')",
          {"/lib/" + name, name, hash, quality});
      return c.last_insert_rowid();
    });
  }
  // The body is parsed whatever the status, so refusals must be JSON too. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  Json get(const std::string& target, int want_status = 200) {
    const auto r = request(server_.port(), "GET", target);
    EXPECT_EQ(r.status, want_status) << target << ": " << r.body;
    return json_parse(r.body);
  }
  // GoogleTest builds a new fixture for each test, so each starts with its own server and an empty
  // catalogue.
  TestServer server_;
};

TEST_F(SimilarRoute, GroupsWithinTheDefaultDistanceBestFirst) {
  const auto a = add("a.jpg", "8f373714acfcf4d0", 40.0);
  const auto b = add("b.jpg", "8f373714acfcf4d7", 60.0);  // 3 bits from a
  add("c.jpg", "8f373714acfc0bd0", 99.0);                 // 8 bits from a
  // Without a hash it can be like nothing, so even the highest quality must not bring it into a
  // group.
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

  // The limit is inclusive: c is exactly 8 bits from a. It is 11 bits from b (8 + 3), so it
  // belongs to the group through a, not by being near every member.
  EXPECT_EQ(get("/api/duplicates/similar?distance=8")[0]["count"], 3);
  // At 2 the pair 3 bits apart separates, and a photo alone forms no group.
  EXPECT_EQ(get("/api/duplicates/similar?distance=2"), Json::array());
  EXPECT_EQ(get("/api/duplicates/similar?distance=8&limit=0"), Json::array());
}

TEST_F(SimilarRoute, DistanceOutsideItsRangeIsRefused) {
  // Both ends of 0 to 16 are accepted below; here come the values just outside, then text, a
  // fraction and an empty value, none of which may fall back to the default.
  for (const char* bad : {"-1", "17", "1000", "six", "6.5", ""}) {
    const Json reply = get(std::string("/api/duplicates/similar?distance=") + bad, 422);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("query.distance: "))
        << bad << ": " << reply;
  }
  get("/api/duplicates/similar?distance=0");
  get("/api/duplicates/similar?distance=16");
}

class SearchRoute : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so no test sees an empty expected_.
  void SetUp() override {
    const auto shared = test::clip_shared_dir();
    if (!shared) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
    shared_ = *shared;
    std::ifstream in(shared_ / "test-models" / "tiny-clip" / "expected.json");
    expected_ = Json::parse(in);
  }
  // The target is the models folder the server was built with. Call it once per test, before the
  // first search: copy_file throws if the target already exists.
  void install_model() {
    const auto models = server_.root() / "models";
    std::filesystem::create_directories(models);
    std::filesystem::copy_file(shared_ / "test-models" / "tiny-clip" / "ViT-B-32.pt",
                               models / "ViT-B-32.pt");
    std::filesystem::copy_file(shared_ / "models" / "bpe_simple_vocab_16e6.txt.gz",
                               models / "bpe_simple_vocab_16e6.txt.gz");
  }
  // A photo as the analysis leaves it; an empty embedding stands for an unreadable photo.
  std::int64_t analysed(const std::vector<double>& embedding) {
    return server_.catalogue().run_blocking([&](Connection& c) {
      // Rows are never deleted here, so the count gives each photo an unused name: IMG_0.jpg, then
      // IMG_1.jpg.
      const auto n = c.query_one("SELECT COUNT(*) AS n FROM photos")["n"].get<std::int64_t>();
      const std::string name = "IMG_" + std::to_string(n) + ".jpg";
      const Json text = embedding.empty() ? Json(nullptr) : Json(json_dumps(Json(embedding)));
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, clip_embedding, processed_at) "
          "VALUES (?, ?, '2024-06-01T20:15:00', ?, datetime('now'))",
          {"/lib/" + name, name, text});
      return c.last_insert_rowid();
    });
  }
  std::vector<double> feature(std::size_t prompt) const {
    return expected_["text_features"][prompt].get<std::vector<double>>();
  }
  static std::vector<double> random_unit(std::mt19937_64& rng, std::size_t dim) {
    std::normal_distribution<double> normal;
    std::vector<double> v(dim);
    double norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    // Stored as the analysis stores them: float32 values widened exactly.
    for (auto& x : v) x = static_cast<double>(static_cast<float>(x / std::sqrt(norm)));
    return v;
  }
  // Divides by both lengths because rounding to float32 leaves them only nearly 1. Both vectors
  // must have the same size and neither may be all zeros.
  static double cosine(const std::vector<double>& a, const std::vector<double>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ab += a[i] * b[i];
      aa += a[i] * a[i];
      bb += b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
  }
  HttpReply search(const std::string& query) {
    return request(server_.port(), "GET", "/api/search?" + query);
  }
  // Percent-encodes every byte that is not a letter or digit, so ", " becomes %2C%20. The unsigned
  // char matters: a negative value is undefined for isalnum and would print as more than two hex
  // digits.
  static std::string encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  }

  std::filesystem::path shared_;
  // "prompts" and "text_features" run in parallel: one index picks a prompt and its feature.
  Json expected_;
  TestServer server_;
};

TEST_F(SearchRoute, APromptRanksPhotosByCosineWithItsTextFeature) {
  install_model();
  std::mt19937_64 rng(5);
  const std::size_t pets = 11;  // "a photo of dog, cat, pet, animal, puppy, kitten"
  const auto dim = feature(pets).size();
  std::map<std::int64_t, std::vector<double>> stored;
  for (int i = 0; i < 8; ++i) {
    const auto e = random_unit(rng, dim);
    stored[analysed(e)] = e;
  }
  const auto twin = stored.begin()->second;
  stored[analysed(twin)] = twin;  // the same embedding again: a tie, broken by id
  analysed({});                   // analysed but unreadable: never found
  std::vector<std::pair<double, std::int64_t>> want;
  // The negated cosine lets a plain ascending sort put the best first: 0.3 and 0.1 become -0.3 and
  // -0.1. Equal cosines then fall back to the smaller id.
  for (const auto& [id, e] : stored) want.emplace_back(-cosine(e, feature(pets)), id);
  std::sort(want.begin(), want.end());

  const auto prompt = expected_["prompts"][pets].get<std::string>();
  const auto r = search("q=" + encoded(prompt));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json hits = json_parse(r.body);
  // Nine hits: eight random photos and the twin, without the unreadable one.
  ASSERT_EQ(hits.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hits[i]["id"], want[i].second) << "rank " << i;
    EXPECT_NEAR(hits[i]["score"].get<double>(), -want[i].first, 1e-5) << "rank " << i;
  }
  const std::string name = hits[0]["filename"].get<std::string>();
  // The score is copied from the reply, since the loop above has checked its value; this checks
  // key order and that unset columns appear as null.
  EXPECT_EQ(json_dumps(hits[0]), R"({"id": )" + std::to_string(want[0].second) +
                                     R"(, "path": "/lib/)" + name + R"(", "filename": ")" + name +
                                     R"(", "taken_at": "2024-06-01T20:15:00", "width": null, )" +
                                     R"("height": null, "file_size": null, "quality_score": )" +
                                     R"(null, "score": )" + json_dumps(hits[0]["score"]) + "}");

  const Json top3 = json_parse(search("q=" + encoded(prompt) + "&limit=3").body);
  ASSERT_EQ(top3.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(top3[i]["id"], want[i].second);

  // The photo grid's filters narrow a search too: the best among the photos they let
  // through, however far down the whole ranking those stand.
  const std::int64_t low = want[want.size() - 1].second;
  // Of nine ranks these are indexes 4 and 8, both outside the top three, so filtering after the
  // limit would find neither.
  const std::int64_t mid = want[want.size() / 2].second;
  server_.catalogue().run_blocking([&](Connection& c) {
    c.execute("UPDATE photos SET taken_at = '2019-03-01T10:00:00' WHERE id IN (?, ?)", {low, mid});
  });
  const Json of2019 = json_parse(search("q=" + encoded(prompt) + "&limit=3&year=2019").body);
  ASSERT_EQ(of2019.size(), 2u);
  EXPECT_EQ(of2019[0]["id"], mid);
  EXPECT_EQ(of2019[1]["id"], low);
  EXPECT_EQ(json_parse(search("q=" + encoded(prompt) + "&year=2019&limit=1").body).size(), 1u);
  EXPECT_EQ(json_parse(search("q=" + encoded(prompt) + "&year=2001").body), Json::array());
  EXPECT_EQ(search("q=" + encoded(prompt) + "&category=Beach").status, 422);

  // Analysed after the first search: found by the next one, and first (cosine 1), for
  // every prompt: the text as typed encodes exactly as the prompt table does.
  for (const std::size_t prompt_index : {std::size_t{0}, pets, std::size_t{26}}) {
    // Each photo added here stays for the next turn, so a later prompt must also outrank the
    // earlier ones.
    const auto late = analysed(feature(prompt_index));
    const auto text = expected_["prompts"][prompt_index].get<std::string>();
    const Json again = json_parse(search("q=" + encoded(text) + "&limit=1").body);
    ASSERT_EQ(again.size(), 1u) << text;
    EXPECT_EQ(again[0]["id"], late) << text;
    EXPECT_NEAR(again[0]["score"].get<double>(), 1.0, 1e-5) << text;
  }
}

TEST_F(SearchRoute, BlankTextOrALimitOutOfRangeIsRefused) {
  install_model();
  analysed(feature(0));
  // A missing q, an empty one, and ones holding only spaces, tabs or newlines once decoded (+ is a
  // space) all count as blank.
  for (const char* q : {"", "q=", "q=%20%20", "q=+%09%0A+"}) {
    const auto r = search(q);
    EXPECT_EQ(r.status, 400) << q << ": " << r.body;
  }
  // The accepted range is 1 to 1000. Unlike the similar route, 0 is refused here.
  for (const char* limit : {"0", "1001", "-1", "many"}) {
    const auto r = search(std::string("q=beach&limit=") + limit);
    EXPECT_EQ(r.status, 422) << limit << ": " << r.body;
  }
  EXPECT_EQ(search("q=beach&limit=1000").status, 200);
  // Text the tokenizer has to clean: not UTF-8, a NUL, far longer than the context.
  for (const std::string& q :
       std::vector<std::string>{"q=%FF%FEbeach", "q=sun%00set", "q=" + std::string(5000, 'a')})
    EXPECT_EQ(search(q).status, 200) << q.substr(0, 40);
}

TEST_F(SearchRoute, WithoutTheModelTheReplyNamesMakeModels) {
  // A searchable photo is present, so the 503 comes from the absent model and not from an empty
  // catalogue.
  analysed(feature(0));
  const auto r = search("q=beach");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(json_parse(r.body)["detail"].get<std::string>().find("make models"), std::string::npos)
      << r.body;
}

TEST_F(SearchRoute, EmbeddingsOfAnotherSizeAreAConflictNotACrash) {
  install_model();
  // The vector has unit length (512 × 1/512 = 1), so only its number of values disagrees with the
  // small model.
  analysed(std::vector<double>(512, 1.0 / std::sqrt(512.0)));
  const auto r = search("q=beach");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(json_parse(r.body)["detail"].get<std::string>().find("analysis again"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace nimbrel::testing
