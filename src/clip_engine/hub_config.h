// The sizes of a CLIP model in the Hugging Face hub's layout, as its config.json states
// them (transformers' CLIPConfig). A key the file leaves out takes transformers' own
// default, which is what that library does when it saves only what differs.
//
// Plain values; read once while the model loads.
#pragma once

#include <filesystem>
#include <string>

namespace nimbrel {

// The folder of the hub's CLIP ViT-B/32 inside a models folder, and its two files.
inline constexpr const char* CLIP_HUB_FOLDER = "clip-vit-base-patch32";
inline constexpr const char* CLIP_HUB_CONFIG_FILE = "config.json";
inline constexpr const char* CLIP_HUB_WEIGHTS_FILE = "model.safetensors";

struct HubTowerConfig {
  int hidden_size = 0;
  int intermediate_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  double layer_norm_eps = 1e-5;
  std::string hidden_act;
  // Vision tower only.
  int image_size = 0;
  int patch_size = 0;
  // Text tower only.
  int max_position_embeddings = 0;
  int vocab_size = 0;
};

struct HubClipConfig {
  int projection_dim = 0;
  HubTowerConfig vision;
  HubTowerConfig text;
};

// Reads and checks `file`. Throws std::runtime_error naming the file and the key when
// the file is not JSON, is not a CLIP configuration, a value has the wrong type, a size
// is not positive, a width does not split into its heads, or the activation is one the
// network does not run (it runs CLIP's own quick_gelu).
HubClipConfig read_hub_config(const std::filesystem::path& file);

}  // namespace nimbrel
