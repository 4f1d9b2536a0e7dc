// The scene classifier on the weights in the Hugging Face hub's layout: the small stand-in
// that transformers wrote from the TorchScript stand-in (the ctest fixture
// clip_hub_standin makes it in NIMBREL_HUB_STANDIN_DIR) must give the values the
// publisher's reference code computed for the archive, alone and with the archive beside
// it; damaged hub files are refused naming the file and the tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "clip_engine/clip_network.h"
#include "clip_engine/hub_config.h"
#include "clip_engine/safetensors.h"
#include "clip_fixture.h"
#include "common/json_text.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

using test::TinyClip;

// The stand-in's folder for one storage precision ("f32", "f16" or "bf16").
std::optional<fs::path> standin(const std::string& precision) {
  const fs::path dir = fs::path(NIMBREL_HUB_STANDIN_DIR) / precision / CLIP_HUB_FOLDER;
  std::error_code ec;
  if (!fs::is_regular_file(dir / CLIP_HUB_WEIGHTS_FILE, ec)) return std::nullopt;
  return dir;
}

constexpr const char* NO_STANDIN =
    "the hub-layout stand-in was not made (the ctest fixture clip_hub_standin writes it; "
    "it needs the shared models and transformers from PyPI)";

class HubLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny_ = TinyClip::find();
    if (!tiny_) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
    if (!standin("f32")) GTEST_SKIP() << NO_STANDIN;
  }

  // A models folder holding the vocabulary and, as asked, the hub folder of `precision`
  // and the archive.
  fs::path models(const std::string& name, const std::string& precision, bool archive) {
    const fs::path m = dir_ / name;
    fs::create_directories(m / CLIP_HUB_FOLDER);
    fs::copy_file(tiny_->shared / "models" / CLIP_VOCABULARY_FILE, m / CLIP_VOCABULARY_FILE);
    if (!precision.empty()) {
      for (const char* f : {CLIP_HUB_CONFIG_FILE, CLIP_HUB_WEIGHTS_FILE}) {
        fs::copy_file(*standin(precision) / f, m / CLIP_HUB_FOLDER / f);
      }
    }
    if (archive) fs::copy_file(tiny_->tiny / CLIP_ARCHIVE_FILE, m / CLIP_ARCHIVE_FILE);
    return m;
  }

  // Loads `models`, returning the engine and what it printed.
  static std::unique_ptr<CLIPEngine> load(const fs::path& models, std::string& log) {
    ::testing::internal::CaptureStdout();
    auto engine = std::make_unique<CLIPEngine>(models);
    try {
      engine->load();
    } catch (...) {
      log = ::testing::internal::GetCapturedStdout();
      throw;
    }
    log = ::testing::internal::GetCapturedStdout();
    return engine;
  }

  // The engine's prompts, network and whole analysis against the reference; `floor` is
  // the least cosine every embedding must reach, `label_tolerance` each probability's.
  void expect_reference(const CLIPEngine& engine, double floor, double label_tolerance) {
    const Json& want = tiny_->expected;
    const int dim = engine.embedding_size();
    ASSERT_EQ(dim, 64);
    const auto& text = engine.text_features();
    for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
      EXPECT_GE(
          test::cosine(std::vector<float>(text.begin() + i * dim, text.begin() + (i + 1) * dim),
                       test::floats_of(want["text_features"][i])),
          floor)
          << CATEGORY_NAMES[i];
    }
    const std::vector<float> input = seeded_normal(7, 2 * 3 * 224 * 224);
    const std::vector<float> got = engine.encode_inputs(input.data(), 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(test::cosine(std::vector<float>(got.begin() + i * dim, got.begin() + (i + 1) * dim),
                             test::floats_of(want["fixed_input"]["embeddings"][i])),
                floor);
    }
    for (const char* name : {"astronaut.png", "chelsea.png"}) {
      SCOPED_TRACE(name);
      ::testing::internal::CaptureStdout();
      const auto results = engine.process_batch({(tiny_->images / name).string()});
      ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(results[0]);
      EXPECT_GE(test::cosine(test::floats_of(json_parse(results[0]->clip_embedding)),
                             test::floats_of(want["images"][name]["embedding"])),
                std::min(floor, 0.99999));
      const Json labels = json_parse(results[0]->clip_labels);
      for (const auto& [key, value] : labels.items()) {
        EXPECT_NEAR(value.get<double>(), want["images"][name]["labels"][key].get<double>(),
                    label_tolerance)
            << key;
      }
    }
  }

  std::optional<TinyClip> tiny_;
  test::TempDir dir_;
};

TEST_F(HubLayoutTest, EachStoragePrecisionGivesTheReferenceValues) {
  const struct {
    const char* precision;
    double floor;
    double label_tolerance;
  } cases[] = {
      // float32 is the publisher's own storage: the same numbers as the archive.
      {"f32", 0.999999, 1e-4},
      // Half and bfloat16 storage round each weight once; the values stay close.
      {"f16", 0.999, 2e-3},
      {"bf16", 0.99, 1e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision);
    if (!standin(c.precision)) GTEST_SKIP() << NO_STANDIN;
    std::string log;
    const auto engine = load(models(c.precision, c.precision, /*archive=*/false), log);
    EXPECT_NE(log.find("[CLIP] Weights: " + (dir_ / c.precision / CLIP_HUB_FOLDER).string() +
                       " (the hub's layout)\n"),
              std::string::npos)
        << log;
    expect_reference(*engine, c.floor, c.label_tolerance);
  }
}

TEST_F(HubLayoutTest, WithBothLayoutsTheHubsIsUsedAndTheLogSaysSo) {
  std::string log;
  const auto engine = load(models("both", "f32", /*archive=*/true), log);
  EXPECT_NE(log.find("(the hub's layout; ViT-B-32.pt beside it is not used)"), std::string::npos)
      << log;
  expect_reference(*engine, 0.999999, 1e-4);
}

TEST_F(HubLayoutTest, AnIncompleteHubFolderLeavesTheArchiveInUse) {
  const fs::path m = models("incomplete", "f32", /*archive=*/true);
  fs::remove(m / CLIP_HUB_FOLDER / CLIP_HUB_CONFIG_FILE);
  std::string log;
  const auto engine = load(m, log);
  EXPECT_NE(log.find("ViT-B-32.pt (TorchScript archive); " + (m / CLIP_HUB_FOLDER).string() +
                     " is incomplete and is not used"),
            std::string::npos)
      << log;
  expect_reference(*engine, 0.999999, 1e-4);
}

// Rewrites the stand-in's weights with `edit` applied to the header, keeping the data.
void rewrite_weights(const fs::path& file, const std::function<void(Json&)>& edit) {
  const std::string bytes = test::read_file(file);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  Json header = Json::parse(bytes.substr(8, n));
  edit(header);
  const std::string text = header.dump();
  std::string out(8, '\0');
  const std::uint64_t m = text.size();
  std::memcpy(out.data(), &m, 8);
  test::write_file(file, out + text + bytes.substr(8 + n));
}

void edit_config(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json config = Json::parse(test::read_file(file));
  edit(config);
  test::write_file(file, config.dump());
}

TEST_F(HubLayoutTest, DamagedHubFilesAreRefusedNamingTheFileAndTheTensor) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& weights, const fs::path& config)> damage;
    std::string says;
  };
  const Case cases[] = {
      {"no weights", [](const fs::path& w, const fs::path&) { fs::remove(w); },
       "clip-vit-base-patch32/model.safetensors is missing"},
      {"truncated weights",
       [](const fs::path& w, const fs::path&) {
         const std::string bytes = test::read_file(w);
         test::write_file(w, bytes.substr(0, bytes.size() / 2));
       },
       "outside the"},
      {"a tensor left out",
       [](const fs::path& w, const fs::path&) {
         rewrite_weights(w, [](Json& h) { h.erase("vision_model.post_layernorm.bias"); });
       },
       "lacks the tensor vision_model.post_layernorm.bias"},
      {"an integer tensor",
       [](const fs::path& w, const fs::path&) {
         rewrite_weights(w, [](Json& h) { h["text_projection.weight"]["dtype"] = "I32"; });
       },
       "tensor text_projection.weight has dtype I32"},
      {"more layers in the config",
       [](const fs::path&, const fs::path& c) {
         edit_config(c, [](Json& j) { j["vision_config"]["num_hidden_layers"] = 3; });
       },
       "lacks the tensor vision_model.encoder.layers.2.self_attn.q_proj.weight"},
      {"fewer layers in the config",
       [](const fs::path&, const fs::path& c) {
         edit_config(c, [](Json& j) { j["text_config"]["num_hidden_layers"] = 1; });
       },
       "holds more layers under text_model.encoder.layers. than config.json states (1)"},
      {"another width in the config",
       [](const fs::path&, const fs::path& c) {
         edit_config(c, [](Json& j) { j["projection_dim"] = 32; });
       },
       "tensor visual_projection.weight has shape [64, 128] where config.json gives [32, 128]"},
      {"another activation",
       [](const fs::path&, const fs::path& c) {
         edit_config(c, [](Json& j) { j["vision_config"]["hidden_act"] = "gelu"; });
       },
       "vision_config.hidden_act is gelu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path m = models(c.name, "f32", /*archive=*/false);
    c.damage(m / CLIP_HUB_FOLDER / CLIP_HUB_WEIGHTS_FILE,
             m / CLIP_HUB_FOLDER / CLIP_HUB_CONFIG_FILE);
    std::string log;
    try {
      load(m, log);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("make models"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nimbrel
