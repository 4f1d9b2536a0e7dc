#include "clip_engine/clip_network.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clip_engine/hub_config.h"
#include "clip_engine/precision.h"
#include "clip_engine/safetensors.h"
#include "clip_engine/tensor_memory.h"

namespace nimbrel {
namespace {

using torch::Tensor;

constexpr int HEAD_WIDTH = 64;

std::string shape_text(at::IntArrayRef sizes) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < sizes.size(); ++i) out << (i ? ", " : "") << sizes[i];
  out << ']';
  return out.str();
}

// The network's parameters by name, each converted to contiguous float32, under the
// names of the publisher's TorchScript archive whichever layout they came from.
class Parameters {
 public:
  // The publisher's TorchScript archive (ViT-B-32.pt): the names are already ours, and
  // heads are width / 64, as the publisher's own builder derives them.
  static Parameters from_archive(const std::filesystem::path& archive) {
    Parameters p(archive);
    torch::jit::Module module;
    try {
      module = torch::jit::load(archive.string(), torch::kCPU);
    } catch (const c10::Error& e) {
      throw std::runtime_error(archive.string() + " is not a readable model archive (" +
                               first_line(e.what()) + ")");
    }
    for (const auto& param : module.named_parameters(/*recurse=*/true)) {
      p.params_.emplace(param.name, param.value.detach().to(torch::kFloat32).contiguous());
    }
    return p;
  }

  // The hub's layout (config.json beside model.safetensors, transformers' CLIPModel
  // names), mapped onto ours; sizes and heads come from config.json, and every tensor's
  // shape is checked against them before it is used.
  static Parameters from_hub(const std::filesystem::path& folder);

  const std::filesystem::path& source() const { return source_; }

  // Heads of a tower of `width` (vision or text), from config.json when there is one.
  int heads(bool vision, int width) const {
    // The archive states no head count: its heads are 64 wide, as the publisher builds
    // them, so a width that is no multiple of 64 has no head count at all.
    if (!config_) return width % HEAD_WIDTH == 0 ? width / HEAD_WIDTH : 0;
    return vision ? config_->vision.num_attention_heads : config_->text.num_attention_heads;
  }
  double layer_norm_eps(bool vision) const {
    if (!config_) return 1e-5;
    return vision ? config_->vision.layer_norm_eps : config_->text.layer_norm_eps;
  }

  // The parameter `name`, checked to have `rank` dimensions.
  Tensor get_rank(const std::string& name, std::int64_t rank) const {
    const auto it = params_.find(name);
    if (it == params_.end()) {
      throw std::runtime_error(source_.string() + " lacks the parameter " + name);
    }
    if (it->second.dim() != rank) fail_shape(name, it->second);
    return it->second;
  }

  // The parameter `name`, checked to have exactly `sizes`.
  Tensor get(const std::string& name, std::vector<std::int64_t> sizes) const {
    Tensor t = get_rank(name, static_cast<std::int64_t>(sizes.size()));
    if (t.sizes() != at::IntArrayRef(sizes)) {
      throw std::runtime_error(source_.string() + ": parameter " + name + " has shape " +
                               shape_text(t.sizes()) + " where " + shape_text(sizes) +
                               " is expected");
    }
    return t;
  }

  // How many residual blocks the tower under `prefix` has.
  int count_blocks(const std::string& prefix) const {
    int n = 0;
    while (params_.count(prefix + std::to_string(n) + ".ln_1.weight")) ++n;
    return n;
  }

  [[noreturn]] void fail_shape(const std::string& name, const Tensor& t) const {
    throw std::runtime_error(source_.string() + ": parameter " + name + " has shape " +
                             shape_text(t.sizes()) + ", which does not fit the network");
  }

  // The sizes config.json states, checked against those the shapes gave.
  void check_against_config(const ClipShape& s) const {
    if (!config_) return;
    const HubClipConfig& c = *config_;
    const std::pair<const char*, std::pair<int, int>> pairs[] = {
        {"projection_dim", {c.projection_dim, s.embed_dim}},
        {"vision_config.hidden_size", {c.vision.hidden_size, s.vision_width}},
        {"vision_config.num_hidden_layers", {c.vision.num_hidden_layers, s.vision_layers}},
        {"vision_config.patch_size", {c.vision.patch_size, s.patch}},
        {"vision_config.image_size", {c.vision.image_size, s.image_size}},
        {"text_config.hidden_size", {c.text.hidden_size, s.text_width}},
        {"text_config.num_hidden_layers", {c.text.num_hidden_layers, s.text_layers}},
        {"text_config.max_position_embeddings", {c.text.max_position_embeddings, s.context_length}},
        {"text_config.vocab_size", {c.text.vocab_size, s.vocab_size}},
    };
    for (const auto& [key, values] : pairs) {
      if (values.first != values.second) {
        throw std::runtime_error(source_.string() + ": config.json states " + key + " " +
                                 std::to_string(values.first) + " but the weights have " +
                                 std::to_string(values.second));
      }
    }
  }

 private:
  explicit Parameters(std::filesystem::path source) : source_(std::move(source)) {}
  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
  std::filesystem::path source_;
  std::optional<HubClipConfig> config_;
  std::map<std::string, Tensor> params_;
};

// Reads the hub's tensors of one file, each checked against the shape config.json gives
// it, as float32 tensors.
class HubTensors {
 public:
  HubTensors(const std::filesystem::path& file) : file_(file) {}

  Tensor get(const std::string& name, std::vector<std::int64_t> sizes) const {
    const auto it = file_.tensors().find(name);
    if (it == file_.tensors().end()) {
      throw std::runtime_error(label() + " lacks the tensor " + name);
    }
    if (it->second.shape != sizes) {
      throw std::runtime_error(label() + ": tensor " + name + " has shape " +
                               shape_text(it->second.shape) + " where config.json gives " +
                               shape_text(sizes));
    }
    // Widened straight into the tensor: the weights are copied once, not twice.
    Tensor t = torch::empty(sizes, torch::kFloat32);
    copy_tensor_floats(it->second, t.data_ptr<float>(), label(), name);
    return t;
  }

  bool has(const std::string& name) const { return file_.tensors().count(name) > 0; }
  std::string label() const { return file_.file().string(); }

 private:
  MappedSafetensors file_;
};

// One tower's blocks from the hub's names onto the archive's: q, k and v stacked into
// the one in-projection, fc1 and fc2 as c_fc and c_proj.
void map_hub_tower(const HubTensors& hub, const HubTowerConfig& c, const std::string& from,
                   const std::string& to, std::map<std::string, Tensor>& out) {
  const std::int64_t w = c.hidden_size, inner = c.intermediate_size;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string h = from + std::to_string(i) + ".", o = to + std::to_string(i) + ".";
    const std::string a = h + "self_attn.";
    out[o + "attn.in_proj_weight"] =
        torch::cat({hub.get(a + "q_proj.weight", {w, w}), hub.get(a + "k_proj.weight", {w, w}),
                    hub.get(a + "v_proj.weight", {w, w})});
    out[o + "attn.in_proj_bias"] =
        torch::cat({hub.get(a + "q_proj.bias", {w}), hub.get(a + "k_proj.bias", {w}),
                    hub.get(a + "v_proj.bias", {w})});
    out[o + "attn.out_proj.weight"] = hub.get(a + "out_proj.weight", {w, w});
    out[o + "attn.out_proj.bias"] = hub.get(a + "out_proj.bias", {w});
    out[o + "ln_1.weight"] = hub.get(h + "layer_norm1.weight", {w});
    out[o + "ln_1.bias"] = hub.get(h + "layer_norm1.bias", {w});
    out[o + "ln_2.weight"] = hub.get(h + "layer_norm2.weight", {w});
    out[o + "ln_2.bias"] = hub.get(h + "layer_norm2.bias", {w});
    out[o + "mlp.c_fc.weight"] = hub.get(h + "mlp.fc1.weight", {inner, w});
    out[o + "mlp.c_fc.bias"] = hub.get(h + "mlp.fc1.bias", {inner});
    out[o + "mlp.c_proj.weight"] = hub.get(h + "mlp.fc2.weight", {w, inner});
    out[o + "mlp.c_proj.bias"] = hub.get(h + "mlp.fc2.bias", {w});
  }
  const std::string beyond = from + std::to_string(c.num_hidden_layers) + ".layer_norm1.weight";
  if (hub.has(beyond)) {
    throw std::runtime_error(hub.label() + " holds more layers under " + from +
                             " than config.json states (" + std::to_string(c.num_hidden_layers) +
                             ")");
  }
}

Parameters Parameters::from_hub(const std::filesystem::path& folder) {
  Parameters p(folder);
  p.config_ = read_hub_config(folder / CLIP_HUB_CONFIG_FILE);
  const HubClipConfig& c = *p.config_;
  const HubTensors hub(folder / CLIP_HUB_WEIGHTS_FILE);
  const std::int64_t vw = c.vision.hidden_size, tw = c.text.hidden_size, e = c.projection_dim;
  const std::int64_t patch = c.vision.patch_size, grid = c.vision.image_size / patch;
  auto& m = p.params_;
  const std::string v = "vision_model.", t = "text_model.";
  m["visual.conv1.weight"] =
      hub.get(v + "embeddings.patch_embedding.weight", {vw, 3, patch, patch});
  m["visual.class_embedding"] = hub.get(v + "embeddings.class_embedding", {vw});
  m["visual.positional_embedding"] =
      hub.get(v + "embeddings.position_embedding.weight", {grid * grid + 1, vw});
  // The hub keeps this norm's name with its historical misspelling.
  m["visual.ln_pre.weight"] = hub.get(v + "pre_layrnorm.weight", {vw});
  m["visual.ln_pre.bias"] = hub.get(v + "pre_layrnorm.bias", {vw});
  m["visual.ln_post.weight"] = hub.get(v + "post_layernorm.weight", {vw});
  m["visual.ln_post.bias"] = hub.get(v + "post_layernorm.bias", {vw});
  // Linear layers store (out, in); the archive's projections are (in, out).
  m["visual.proj"] = hub.get("visual_projection.weight", {e, vw}).t().contiguous();
  map_hub_tower(hub, c.vision, v + "encoder.layers.", "visual.transformer.resblocks.", m);
  m["token_embedding.weight"] =
      hub.get(t + "embeddings.token_embedding.weight", {c.text.vocab_size, tw});
  m["positional_embedding"] =
      hub.get(t + "embeddings.position_embedding.weight", {c.text.max_position_embeddings, tw});
  m["ln_final.weight"] = hub.get(t + "final_layer_norm.weight", {tw});
  m["ln_final.bias"] = hub.get(t + "final_layer_norm.bias", {tw});
  m["text_projection"] = hub.get("text_projection.weight", {e, tw}).t().contiguous();
  map_hub_tower(hub, c.text, t + "encoder.layers.", "transformer.resblocks.", m);
  return p;
}

// One pre-norm residual attention block. Linear weights are kept transposed
// (in x out) so that every product is a plain addmm on contiguous operands.
struct Block {
  Tensor ln1_w, ln1_b, qkv_w, qkv_b, out_w, out_b, ln2_w, ln2_b, fc_w, fc_b, proj_w, proj_b;
  // bfloat16 copies of the four product weights; defined only in a bfloat16 tower.
  Tensor qkv_w16, out_w16, fc_w16, proj_w16;
};

struct Tower {
  int width = 0;
  int heads = 0;
  int head_width = 0;
  double eps = 1e-5;  // of every layer norm of the tower and of the norms around it
  bool bf16 = false;  // the products on bfloat16 copies (see precision.h)
  std::vector<Block> blocks;
};

// The tower's products in bfloat16 from now on: each weight gets its bfloat16 copy
// beside the float32 one.
void use_bf16(Tower& t) {
  t.bf16 = true;
  for (Block& k : t.blocks) {
    k.qkv_w16 = k.qkv_w.to(torch::kBFloat16);
    k.out_w16 = k.out_w.to(torch::kBFloat16);
    k.fc_w16 = k.fc_w.to(torch::kBFloat16);
    k.proj_w16 = k.proj_w.to(torch::kBFloat16);
  }
}

// x times a weight (in, out) plus its bias, in float32. In a bfloat16 tower the product
// runs on bfloat16 copies (oneDNN accumulates in float32 and rounds the result to
// bfloat16 once), widened back before the bias.
Tensor affine(const Tower& t, const Tensor& x, const Tensor& w, const Tensor& w16,
              const Tensor& bias) {
  if (!t.bf16) return torch::addmm(bias, x, w);
  return torch::mm(x.to(torch::kBFloat16), w16).to(torch::kFloat32).add_(bias);
}

// The residual stream gains a times a weight plus its bias, in place; the stream itself
// stays float32 in either kind of tower.
void add_affine(const Tower& t, Tensor& x, const Tensor& a, const Tensor& w, const Tensor& w16,
                const Tensor& bias) {
  if (t.bf16) {
    x.add_(affine(t, a, w, w16, bias));
  } else {
    x.addmm_(a, w).add_(bias);
  }
}

Tower load_tower(const Parameters& p, const std::string& prefix, int width, bool vision) {
  Tower t;
  t.width = width;
  t.heads = p.heads(vision, width);
  if (t.heads <= 0 || width % t.heads != 0) {
    throw std::runtime_error(p.source().string() + ": width " + std::to_string(width) +
                             " is not a multiple of " + std::to_string(HEAD_WIDTH));
  }
  t.head_width = width / t.heads;
  t.eps = p.layer_norm_eps(vision);
  const int layers = p.count_blocks(prefix);
  if (layers == 0)
    throw std::runtime_error(p.source().string() + " lacks the parameter " + prefix +
                             "0.ln_1.weight");
  const std::int64_t w = width;
  const std::int64_t inner = p.get_rank(prefix + "0.mlp.c_fc.weight", 2).size(0);
  for (int i = 0; i < layers; ++i) {
    const std::string b = prefix + std::to_string(i) + ".";
    Block k;
    k.ln1_w = p.get(b + "ln_1.weight", {w});
    k.ln1_b = p.get(b + "ln_1.bias", {w});
    k.qkv_w = p.get(b + "attn.in_proj_weight", {3 * w, w}).t().contiguous();
    k.qkv_b = p.get(b + "attn.in_proj_bias", {3 * w});
    k.out_w = p.get(b + "attn.out_proj.weight", {w, w}).t().contiguous();
    k.out_b = p.get(b + "attn.out_proj.bias", {w});
    k.ln2_w = p.get(b + "ln_2.weight", {w});
    k.ln2_b = p.get(b + "ln_2.bias", {w});
    k.fc_w = p.get(b + "mlp.c_fc.weight", {inner, w}).t().contiguous();
    k.fc_b = p.get(b + "mlp.c_fc.bias", {inner});
    k.proj_w = p.get(b + "mlp.c_proj.weight", {w, inner}).t().contiguous();
    k.proj_b = p.get(b + "mlp.c_proj.bias", {w});
    t.blocks.push_back(std::move(k));
  }
  return t;
}

Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, double eps) {
  return torch::layer_norm(x, {w.size(0)}, w, b, eps);
}

// Runs the blocks over x ([batch, length, width], contiguous), in place where it can.
// `mask` is an additive [length, length] attention mask or undefined.
Tensor run_tower(const Tower& t, Tensor x, const Tensor& mask) {
  const std::int64_t batch = x.size(0), len = x.size(1), width = t.width, heads = t.heads;
  const std::int64_t hw = t.head_width;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hw));
  x = x.reshape({batch * len, width});
  for (const Block& k : t.blocks) {
    // Attention: one product for q, k and v of every head, then per-head batched
    // products over [batch * heads, length, head width] views.
    Tensor h = layer_norm(x, k.ln1_w, k.ln1_b, t.eps);
    Tensor qkv = affine(t, h, k.qkv_w, k.qkv_w16, k.qkv_b)
                     .view({batch, len, 3, heads, hw})
                     .permute({2, 0, 3, 1, 4})
                     .contiguous();  // [3, batch, heads, len, head width]
    Tensor q = qkv[0].view({batch * heads, len, hw});
    Tensor kk = qkv[1].view({batch * heads, len, hw});
    Tensor v = qkv[2].view({batch * heads, len, hw});
    Tensor scores = mask.defined()
                        ? torch::baddbmm(mask, q, kk.transpose(1, 2), /*beta=*/1.0, /*alpha=*/scale)
                        : torch::bmm(q, kk.transpose(1, 2)).mul_(scale);
    scores = torch::softmax(scores, -1);
    Tensor o = torch::bmm(scores, v)
                   .view({batch, heads, len, hw})
                   .permute({0, 2, 1, 3})
                   .reshape({batch * len, width});
    add_affine(t, x, o, k.out_w, k.out_w16, k.out_b);
    // Feed-forward with the network's GELU approximation x * sigmoid(1.702 x).
    h = layer_norm(x, k.ln2_w, k.ln2_b, t.eps);
    Tensor f = affine(t, h, k.fc_w, k.fc_w16, k.fc_b);
    f.mul_(torch::sigmoid(f * 1.702));
    add_affine(t, x, f, k.proj_w, k.proj_w16, k.proj_b);
  }
  return x.view({batch, len, width});
}

Tensor unit_rows(const Tensor& x) { return x / x.norm(2, -1, true); }

std::vector<float> to_vector(const Tensor& t) {
  const Tensor c = t.contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

}  // namespace

struct ClipNetwork::Impl {
  ClipShape shape;
  // Image tower.
  Tensor patch_w;  // [3 * patch * patch, width]: the patch convolution as a product
  Tensor class_emb, vis_pos, ln_pre_w, ln_pre_b, ln_post_w, ln_post_b, vis_proj;
  Tower vision;
  // Text tower.
  Tensor token_emb, text_pos, ln_final_w, ln_final_b, text_proj, causal_mask;
  Tower text;
};

ClipShape vit_b32_shape() {
  ClipShape s;
  s.embed_dim = 512;
  s.image_size = 224;
  s.patch = 32;
  s.vision_width = 768;
  s.vision_layers = 12;
  s.context_length = 77;
  s.vocab_size = 49408;
  s.text_width = 512;
  s.text_layers = 12;
  return s;
}

std::vector<float> seeded_normal(std::uint64_t seed, std::int64_t count) {
  c10::InferenceMode guard;
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  return to_vector(torch::randn({count}, gen, torch::kFloat32));
}

namespace {

// Registers `value` under its dotted name, creating the submodules on the way.
void put_parameter(torch::jit::Module& root, const std::string& name, const Tensor& value,
                   const std::string& leave_out) {
  if (name == leave_out) return;
  std::vector<torch::jit::Module> chain{root};
  std::size_t start = 0;
  for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
    const std::string part = name.substr(start, dot - start);
    if (!chain.back().hasattr(part)) {
      // Every submodule gets its own class name, path included: the archive stores
      // one class per name.
      std::string type = "m_" + name.substr(0, dot);
      for (char& ch : type) ch = ch == '.' ? '_' : ch;
      torch::jit::Module child(type);
      chain.back().register_module(part, child);
    }
    chain.push_back(chain.back().attr(part).toModule());
  }
  chain.back().register_parameter(name.substr(start), value, /*is_buffer=*/false);
}

}  // namespace

void write_random_archive(const std::filesystem::path& archive, const ClipShape& s,
                          std::uint64_t seed, const std::string& leave_out) {
  torch::NoGradGuard no_grad;
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  torch::jit::Module root("m_clip");
  auto put = [&](const std::string& name, const Tensor& value) {
    put_parameter(root, name, value, leave_out);
  };
  auto weight = [&](std::vector<std::int64_t> sizes, double std_dev) {
    return (torch::randn(sizes, gen, torch::kFloat32) * std_dev).to(torch::kHalf);
  };
  auto norm = [&](std::int64_t n, bool bias) {
    return bias ? torch::zeros({n}) : torch::ones({n});
  };
  const std::int64_t vw = s.vision_width, tw = s.text_width, e = s.embed_dim, p = s.patch;
  const std::int64_t grid = s.image_size / s.patch;
  auto tower = [&](const std::string& prefix, std::int64_t w, int layers) {
    for (int i = 0; i < layers; ++i) {
      const std::string b = prefix + std::to_string(i) + ".";
      put(b + "attn.in_proj_weight", weight({3 * w, w}, 0.02));
      put(b + "attn.in_proj_bias", weight({3 * w}, 0.02));
      put(b + "attn.out_proj.weight", weight({w, w}, 0.02));
      put(b + "attn.out_proj.bias", weight({w}, 0.02));
      put(b + "ln_1.weight", norm(w, false));
      put(b + "ln_1.bias", norm(w, true));
      put(b + "mlp.c_fc.weight", weight({4 * w, w}, 0.02));
      put(b + "mlp.c_fc.bias", weight({4 * w}, 0.02));
      put(b + "mlp.c_proj.weight", weight({w, 4 * w}, 0.02));
      put(b + "mlp.c_proj.bias", weight({w}, 0.02));
      put(b + "ln_2.weight", norm(w, false));
      put(b + "ln_2.bias", norm(w, true));
    }
  };
  put("positional_embedding", torch::randn({s.context_length, tw}, gen) * 0.01);
  put("text_projection", weight({tw, e}, 0.05));
  put("logit_scale", torch::full({}, 4.6052));
  put("visual.class_embedding", torch::randn({vw}, gen) * 0.05);
  put("visual.positional_embedding", torch::randn({grid * grid + 1, vw}, gen) * 0.05);
  put("visual.proj", weight({vw, e}, 0.05));
  put("visual.conv1.weight", weight({vw, 3, p, p}, 0.02));
  put("visual.ln_pre.weight", norm(vw, false));
  put("visual.ln_pre.bias", norm(vw, true));
  tower("visual.transformer.resblocks.", vw, s.vision_layers);
  put("visual.ln_post.weight", norm(vw, false));
  put("visual.ln_post.bias", norm(vw, true));
  tower("transformer.resblocks.", tw, s.text_layers);
  put("token_embedding.weight", weight({s.vocab_size, tw}, 0.02));
  put("ln_final.weight", norm(tw, false));
  put("ln_final.bias", norm(tw, true));
  root.save(archive.string());
}

double measure_matmul_gflops(int n, double seconds) {
  use_all_cores_for_inference();
  c10::InferenceMode guard;
  auto gen = at::make_generator<at::CPUGeneratorImpl>(1);
  const Tensor a = torch::randn({n, n}, gen), b = torch::randn({n, n}, gen);
  Tensor c = torch::mm(a, b);  // warm-up
  double best = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    const auto t0 = std::chrono::steady_clock::now();
    torch::mm_out(c, a, b);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * n * n * static_cast<double>(n) / dt / 1e9);
  } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
           seconds);
  return best;
}

void use_all_cores_for_inference() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    torch::set_num_threads(static_cast<int>(cores));
    keep_tensor_memory_for_reuse();
  });
}

ClipNetwork::ClipNetwork(const std::filesystem::path& source) : impl_(std::make_unique<Impl>()) {
  use_all_cores_for_inference();
  torch::NoGradGuard no_grad;
  std::error_code ec;
  const Parameters p = std::filesystem::is_directory(source, ec) ? Parameters::from_hub(source)
                                                                 : Parameters::from_archive(source);
  Impl& m = *impl_;
  ClipShape& s = m.shape;

  const Tensor conv = p.get_rank("visual.conv1.weight", 4);
  s.vision_width = static_cast<int>(conv.size(0));
  s.patch = static_cast<int>(conv.size(2));
  if (conv.size(1) != 3 || conv.size(3) != s.patch) p.fail_shape("visual.conv1.weight", conv);
  const Tensor vis_pos = p.get_rank("visual.positional_embedding", 2);
  const auto grid =
      static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(vis_pos.size(0) - 1))));
  if (grid * grid + 1 != vis_pos.size(0) || vis_pos.size(1) != s.vision_width) {
    p.fail_shape("visual.positional_embedding", vis_pos);
  }
  s.image_size = static_cast<int>(grid) * s.patch;
  const Tensor text_proj = p.get_rank("text_projection", 2);
  s.text_width = static_cast<int>(text_proj.size(0));
  s.embed_dim = static_cast<int>(text_proj.size(1));
  const Tensor token_emb = p.get_rank("token_embedding.weight", 2);
  s.vocab_size = static_cast<int>(token_emb.size(0));
  const Tensor text_pos = p.get_rank("positional_embedding", 2);
  s.context_length = static_cast<int>(text_pos.size(0));

  const std::int64_t vw = s.vision_width, tw = s.text_width, e = s.embed_dim;
  m.patch_w = conv.reshape({vw, 3 * s.patch * s.patch}).t().contiguous();
  m.class_emb = p.get("visual.class_embedding", {vw});
  m.vis_pos = vis_pos;
  m.ln_pre_w = p.get("visual.ln_pre.weight", {vw});
  m.ln_pre_b = p.get("visual.ln_pre.bias", {vw});
  m.ln_post_w = p.get("visual.ln_post.weight", {vw});
  m.ln_post_b = p.get("visual.ln_post.bias", {vw});
  m.vis_proj = p.get("visual.proj", {vw, e});
  m.vision = load_tower(p, "visual.transformer.resblocks.", s.vision_width, /*vision=*/true);
  if (inference_precision() == Precision::bf16) use_bf16(m.vision);
  s.vision_layers = static_cast<int>(m.vision.blocks.size());

  m.token_emb = p.get("token_embedding.weight", {s.vocab_size, tw});
  m.text_pos = p.get("positional_embedding", {s.context_length, tw});
  m.ln_final_w = p.get("ln_final.weight", {tw});
  m.ln_final_b = p.get("ln_final.bias", {tw});
  m.text_proj = text_proj;
  m.text = load_tower(p, "transformer.resblocks.", s.text_width, /*vision=*/false);
  s.text_layers = static_cast<int>(m.text.blocks.size());
  p.check_against_config(s);
  // Each token sees itself and the tokens before it.
  m.causal_mask =
      torch::full({s.context_length, s.context_length}, -std::numeric_limits<float>::infinity())
          .triu_(1);
}

ClipNetwork::~ClipNetwork() {
  impl_.reset();
  // Blocks kept for this network's passes have no other user.
  release_kept_tensor_memory();
}

const ClipShape& ClipNetwork::shape() const { return impl_->shape; }

std::vector<float> ClipNetwork::encode_images(const float* input, int batch) const {
  c10::InferenceMode guard;
  const TensorReuseScope reuse;
  const Impl& m = *impl_;
  const std::int64_t size = m.shape.image_size, patch = m.shape.patch, grid = size / patch;
  const std::int64_t width = m.shape.vision_width;
  const Tensor images =
      torch::from_blob(const_cast<float*>(input), {batch, 3, size, size}, torch::kFloat32);
  // The stride-patch convolution is one product over the image cut into patches.
  const Tensor patches = images.view({batch, 3, grid, patch, grid, patch})
                             .permute({0, 2, 4, 1, 3, 5})
                             .reshape({batch * grid * grid, 3 * patch * patch});
  Tensor tokens = torch::mm(patches, m.patch_w).view({batch, grid * grid, width});
  Tensor x = torch::cat({m.class_emb.view({1, 1, width}).expand({batch, 1, width}), tokens}, 1);
  x.add_(m.vis_pos);
  x = layer_norm(x, m.ln_pre_w, m.ln_pre_b, m.vision.eps);
  x = run_tower(m.vision, x.contiguous(), Tensor());
  Tensor cls = layer_norm(x.select(1, 0), m.ln_post_w, m.ln_post_b, m.vision.eps);
  return to_vector(unit_rows(torch::mm(cls, m.vis_proj)));
}

std::vector<float> ClipNetwork::encode_texts(const std::int32_t* tokens, int count) const {
  c10::InferenceMode guard;
  const TensorReuseScope reuse;
  const Impl& m = *impl_;
  const std::int64_t ctx = m.shape.context_length;
  const Tensor ids =
      torch::from_blob(const_cast<std::int32_t*>(tokens), {count, ctx}, torch::kInt32)
          .to(torch::kLong);
  if (ids.numel() > 0 && (ids.min().item<std::int64_t>() < 0 ||
                          ids.max().item<std::int64_t>() >= m.shape.vocab_size)) {
    throw std::invalid_argument("token id outside the vocabulary");
  }
  if (count == 0) return {};
  // Features at the end-of-text token, the highest id of each row. The mask is causal, so
  // nothing after the last end-of-text of the batch can change them: a short query runs
  // over its own few positions instead of the whole context.
  const Tensor eot = ids.argmax(-1);
  const std::int64_t len = eot.max().item<std::int64_t>() + 1;
  const Tensor used = ids.slice(1, 0, len);
  Tensor x = torch::embedding(m.token_emb, used) + m.text_pos.slice(0, 0, len);
  x = run_tower(m.text, x.contiguous(),
                m.causal_mask.slice(0, 0, len).slice(1, 0, len).contiguous());
  x = layer_norm(x, m.ln_final_w, m.ln_final_b, m.text.eps);
  const Tensor picked = x.index({torch::arange(count), eot});
  return to_vector(unit_rows(torch::mm(picked, m.text_proj)));
}

}  // namespace nimbrel
