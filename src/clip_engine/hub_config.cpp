#include "clip_engine/hub_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.h"

namespace nimbrel {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw std::runtime_error(file.string() + " is not a usable CLIP configuration: " + what);
}

const Json* section(const Json& config, const char* key, const std::filesystem::path& file) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return nullptr;
  if (!it->is_object()) fail(file, std::string(key) + " is not an object");
  return &*it;
}

int positive(const Json* tower, const std::string& where, const char* key, int fallback,
             const std::filesystem::path& file) {
  if (!tower) return fallback;
  const auto it = tower->find(key);
  if (it == tower->end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > 1'000'000) {
    fail(file, where + key + " is not a positive whole number");
  }
  return static_cast<int>(it->get<std::int64_t>());
}

HubTowerConfig read_tower(const Json* tower, const std::string& where, const HubTowerConfig& d,
                          const std::filesystem::path& file) {
  HubTowerConfig t = d;
  t.hidden_size = positive(tower, where, "hidden_size", d.hidden_size, file);
  t.intermediate_size = positive(tower, where, "intermediate_size", d.intermediate_size, file);
  t.num_hidden_layers = positive(tower, where, "num_hidden_layers", d.num_hidden_layers, file);
  t.num_attention_heads =
      positive(tower, where, "num_attention_heads", d.num_attention_heads, file);
  t.image_size = positive(tower, where, "image_size", d.image_size, file);
  t.patch_size = positive(tower, where, "patch_size", d.patch_size, file);
  t.max_position_embeddings =
      positive(tower, where, "max_position_embeddings", d.max_position_embeddings, file);
  t.vocab_size = positive(tower, where, "vocab_size", d.vocab_size, file);
  if (tower) {
    if (const auto it = tower->find("layer_norm_eps"); it != tower->end() && !it->is_null()) {
      if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 1) {
        fail(file, where + "layer_norm_eps is not a small positive number");
      }
      t.layer_norm_eps = it->get<double>();
    }
    if (const auto it = tower->find("hidden_act"); it != tower->end() && !it->is_null()) {
      if (!it->is_string()) fail(file, where + "hidden_act is not a name");
      t.hidden_act = it->get<std::string>();
    }
  }
  if (t.hidden_act != "quick_gelu") {
    fail(file, where + "hidden_act is " + t.hidden_act + "; the network runs quick_gelu only");
  }
  if (t.hidden_size % t.num_attention_heads != 0) {
    fail(file, where + "hidden_size " + std::to_string(t.hidden_size) + " does not split into " +
                   std::to_string(t.num_attention_heads) + " heads");
  }
  return t;
}

}  // namespace

HubClipConfig read_hub_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  const Json config = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) fail(file, "it is not a JSON object");
  if (const auto type = config.find("model_type");
      type != config.end() && (!type->is_string() || *type != "clip")) {
    fail(file, "model_type is not clip");
  }

  // transformers' defaults (CLIPTextConfig, CLIPVisionConfig): those of ViT-B/32.
  const HubTowerConfig text_defaults{.hidden_size = 512,
                                     .intermediate_size = 2048,
                                     .num_hidden_layers = 12,
                                     .num_attention_heads = 8,
                                     .hidden_act = "quick_gelu",
                                     .max_position_embeddings = 77,
                                     .vocab_size = 49408};
  const HubTowerConfig vision_defaults{.hidden_size = 768,
                                       .intermediate_size = 3072,
                                       .num_hidden_layers = 12,
                                       .num_attention_heads = 12,
                                       .hidden_act = "quick_gelu",
                                       .image_size = 224,
                                       .patch_size = 32};

  HubClipConfig c;
  c.projection_dim = positive(&config, "", "projection_dim", 512, file);
  c.text = read_tower(section(config, "text_config", file), "text_config.", text_defaults, file);
  c.vision =
      read_tower(section(config, "vision_config", file), "vision_config.", vision_defaults, file);
  if (c.vision.image_size % c.vision.patch_size != 0) {
    fail(file, "vision_config.image_size is not a whole number of patches");
  }
  return c;
}

}  // namespace nimbrel
