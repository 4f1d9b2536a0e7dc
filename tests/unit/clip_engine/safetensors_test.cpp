// The safetensors reader on crafted files, and the hub configuration reader on the
// publisher's own config.json and on damaged ones.
#include "clip_engine/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "clip_engine/hub_config.h"
#include "common/json.h"
#include "image_fixtures.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// A file of the format: the header's length, the header, the data.
std::string safetensors_text(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

std::string safetensors_bytes(const Json& header, const std::string& data) {
  return safetensors_text(header.dump(), data);
}

SafeTensorMap parse(const std::string& bytes) {
  return parse_safetensors(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                           "weights.safetensors");
}

std::string le16(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (std::uint16_t v : values) out.append(reinterpret_cast<const char*>(&v), 2);
  return out;
}

TEST(Safetensors, ReadsEachFloatingKindAndIgnoresMetadata) {
  const float f32[] = {1.5f, -0.25f};
  const std::string f32_bytes(reinterpret_cast<const char*>(f32), sizeof f32);
  // Half: 1, -2, 65504 (largest), 2^-24 (smallest subnormal), infinity.
  const std::string f16 = le16({0x3C00, 0xC000, 0x7BFF, 0x0001, 0x7C00});
  // bfloat16: the top half of a float: 1, -3, 1e-38 region (0x006D ~ 1.0e-38).
  const std::string bf16 = le16({0x3F80, 0xC040, 0x006D});
  const Json header = {
      {"__metadata__", {{"format", "pt"}}},
      {"a", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}}},
      {"b", {{"dtype", "F16"}, {"shape", {5, 1}}, {"data_offsets", {8, 18}}}},
      {"c", {{"dtype", "BF16"}, {"shape", {3}}, {"data_offsets", {18, 24}}}},
      {"empty", {{"dtype", "F32"}, {"shape", {0, 4}}, {"data_offsets", {24, 24}}}},
      {"ids", {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {24, 32}}}},
  };
  const std::string file = safetensors_bytes(header, f32_bytes + f16 + bf16 + std::string(8, 0));
  const SafeTensorMap t = parse(file);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(tensor_floats(t.at("a"), "w", "a"), (std::vector<float>{1.5f, -0.25f}));
  const auto half = tensor_floats(t.at("b"), "w", "b");
  EXPECT_EQ(t.at("b").shape, (std::vector<std::int64_t>{5, 1}));
  EXPECT_EQ(half[0], 1.0f);
  EXPECT_EQ(half[1], -2.0f);
  EXPECT_EQ(half[2], 65504.0f);
  EXPECT_EQ(half[3], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(half[4]));
  const auto brain = tensor_floats(t.at("c"), "w", "c");
  EXPECT_EQ(brain[0], 1.0f);
  EXPECT_EQ(brain[1], -3.0f);
  std::uint32_t bits = 0x006D0000u;
  float small;
  std::memcpy(&small, &bits, 4);
  EXPECT_EQ(brain[2], small);
  EXPECT_TRUE(tensor_floats(t.at("empty"), "w", "empty").empty());
  try {
    tensor_floats(t.at("ids"), "weights.safetensors", "ids");
    ADD_FAILURE() << "an integer tensor was read as floats";
  } catch (const SafetensorsError& e) {
    EXPECT_NE(std::string(e.what()).find("tensor ids has dtype I64"), std::string::npos)
        << e.what();
  }
}

TEST(Safetensors, RefusesDamagedLayoutsNamingTheFault) {
  auto entry = [](const char* dtype, Json shape, std::uint64_t begin, std::uint64_t end) {
    return Json{{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
  };
  const std::string data(16, '\x01');
  std::string huge_length = safetensors_text("{}", "");
  const std::uint64_t claim = 1ull << 40;
  std::memcpy(huge_length.data(), &claim, 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"shorter than a header", std::string(5, '\0'), "too short to hold a header"},
      {"header longer than the file", huge_length, "header claims 1099511627776 bytes"},
      {"header not JSON", safetensors_text("{\"a\": ", data), "header is not a JSON object"},
      {"header a list", safetensors_text("[1, 2]", data), "header is not a JSON object"},
      {"entry not an object", safetensors_bytes(Json{{"w", 3}}, data),
       "tensor w is not described by an object"},
      {"no dtype", safetensors_bytes(Json{{"w", {{"shape", {1}}, {"data_offsets", {0, 4}}}}}, data),
       "tensor w has no dtype"},
      {"unknown dtype", safetensors_bytes(Json{{"w", entry("F8", {4}, 0, 4)}}, data),
       "tensor w has the unknown dtype F8"},
      {"range past the data", safetensors_bytes(Json{{"w", entry("F32", {8}, 0, 32)}}, data),
       "tensor w lies at bytes [0, 32) outside the 16 bytes of data"},
      {"range backwards", safetensors_bytes(Json{{"w", entry("F32", {1}, 8, 4)}}, data),
       "tensor w lies at bytes [8, 4)"},
      {"shape and range disagree", safetensors_bytes(Json{{"w", entry("F32", {3}, 0, 16)}}, data),
       "tensor w holds 16 bytes where its dtype and shape need 12"},
      {"negative dimension", safetensors_bytes(Json{{"w", entry("F32", {-4}, 0, 16)}}, data),
       "tensor w has a shape entry that is not a whole number"},
      {"fractional dimension", safetensors_bytes(Json{{"w", entry("F32", {2.5}, 0, 16)}}, data),
       "tensor w has a shape entry that is not a whole number"},
      {"shape overflowing",
       safetensors_bytes(Json{{"w", entry("F32", {1ull << 62, 8}, 0, 16)}}, data),
       "tensor w has a shape too large"},
      {"overlapping tensors",
       safetensors_bytes(Json{{"a", entry("F32", {2}, 0, 8)}, {"b", entry("F32", {2}, 4, 12)}},
                         data),
       "tensor b overlaps tensor a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.bytes);
      ADD_FAILURE() << "parsed";
    } catch (const SafetensorsError& e) {
      EXPECT_NE(std::string(e.what()).find("weights.safetensors is not a usable safetensors file"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Safetensors, MapsAFileAndNamesAMissingOne) {
  test::TempDir dir;
  const float values[] = {3.0f, 4.0f};
  test::write_file(
      dir / "w.safetensors",
      safetensors_bytes(Json{{"v", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}}}},
                        std::string(reinterpret_cast<const char*>(values), 8)));
  const MappedSafetensors mapped(dir / "w.safetensors");
  EXPECT_EQ(tensor_floats(mapped.tensors().at("v"), "w", "v"), (std::vector<float>{3.0f, 4.0f}));
  try {
    MappedSafetensors missing(dir / "absent.safetensors");
    ADD_FAILURE() << "opened";
  } catch (const SafetensorsError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.safetensors cannot be opened"), std::string::npos);
  }
}

fs::path publisher_config() {
  return fs::path(NIMBREL_SOURCE_DIR) /
         "tests/unit/clip_engine/data/clip-vit-base-patch32.config.json";
}

TEST(HubConfig, ReadsThePublishersConfigAndTransformersDefaults) {
  const HubClipConfig c = read_hub_config(publisher_config());
  EXPECT_EQ(c.projection_dim, 512);
  EXPECT_EQ(c.vision.hidden_size, 768);
  EXPECT_EQ(c.vision.num_hidden_layers, 12);
  EXPECT_EQ(c.vision.num_attention_heads, 12);
  EXPECT_EQ(c.vision.intermediate_size, 3072);
  EXPECT_EQ(c.vision.patch_size, 32);
  EXPECT_EQ(c.vision.image_size, 224);
  EXPECT_EQ(c.text.hidden_size, 512);
  EXPECT_EQ(c.text.num_attention_heads, 8);
  EXPECT_EQ(c.text.max_position_embeddings, 77);
  EXPECT_EQ(c.text.vocab_size, 49408);
  EXPECT_EQ(c.text.layer_norm_eps, 1e-5);

  // transformers writes only what differs from its defaults.
  test::TempDir dir;
  test::write_file(dir / "config.json",
                   R"({"model_type": "clip", "projection_dim": 64,
                       "vision_config": {"hidden_size": 128, "num_attention_heads": 2}})");
  const HubClipConfig small = read_hub_config(dir / "config.json");
  EXPECT_EQ(small.projection_dim, 64);
  EXPECT_EQ(small.vision.hidden_size, 128);
  EXPECT_EQ(small.vision.num_hidden_layers, 12);
  EXPECT_EQ(small.text.hidden_size, 512);
  EXPECT_EQ(small.text.hidden_act, "quick_gelu");
}

TEST(HubConfig, RefusesWhatTheNetworkCannotRun) {
  test::TempDir dir;
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"not json", "it is not a JSON object"},
      {R"({"model_type": "bert"})", "model_type is not clip"},
      {R"({"vision_config": {"hidden_size": "768"}})",
       "vision_config.hidden_size is not a positive"},
      {R"({"text_config": {"num_hidden_layers": 0}})",
       "text_config.num_hidden_layers is not a positive"},
      {R"({"text_config": {"hidden_act": "gelu"}})", "text_config.hidden_act is gelu"},
      {R"({"vision_config": {"num_attention_heads": 7}})", "does not split into 7 heads"},
      {R"({"vision_config": {"patch_size": 30}})", "not a whole number of patches"},
      {R"({"text_config": {"layer_norm_eps": -1}})", "layer_norm_eps is not a small positive"},
      {R"({"text_config": [1]})", "text_config is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(dir / "config.json", c.text);
    try {
      read_hub_config(dir / "config.json");
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("config.json is not a usable CLIP configuration"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nimbrel
