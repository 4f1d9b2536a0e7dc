// The CLIP ViT-B/32 network (image and text towers) written out on LibTorch, with its
// weights copied by name and kept in single precision on the CPU. The weights come in
// one of the publisher's two layouts: the Hugging Face hub's folder (config.json and
// model.safetensors, transformers' names, mapped onto ours) or the older TorchScript
// archive ViT-B-32.pt. Every size (widths, depths, patch, grid, context, vocabulary,
// embedding) is read from the parameters' shapes; heads come from config.json, or are
// width / 64 for the archive. In the hub's layout every shape is also checked against
// config.json. So the real weights and smaller ones of either layout all load.
//
// This header keeps LibTorch out of its users: inputs and outputs are plain float
// buffers. After construction the network is immutable; any thread may run it, also
// several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

struct ClipShape {
  int embed_dim = 0;
  int image_size = 0;
  int patch = 0;
  int vision_width = 0;
  int vision_layers = 0;
  int context_length = 0;
  int vocab_size = 0;
  int text_width = 0;
  int text_layers = 0;
};

class ClipNetwork {
 public:
  // Loads `source`: a hub folder when it is a folder, else a TorchScript archive. Throws
  // std::runtime_error whose message names the file and, for a missing, damaged or
  // wrongly shaped tensor, the tensor.
  explicit ClipNetwork(const std::filesystem::path& source);
  ~ClipNetwork();
  ClipNetwork(const ClipNetwork&) = delete;
  ClipNetwork& operator=(const ClipNetwork&) = delete;

  const ClipShape& shape() const;

  // Unit-length image embeddings (batch x embed_dim, row-major) of `batch` normalised
  // input images, each 3 x image_size x image_size floats, channel first, packed.
  std::vector<float> encode_images(const float* input, int batch) const;

  // Unit-length text embeddings (count x embed_dim) of `count` token rows of
  // context_length ids each, packed.
  std::vector<float> encode_texts(const std::int32_t* tokens, int count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a TorchScript archive in the publisher's layout and parameter names, with
// random weights (LibTorch's CPU generator seeded with `seed`) and the sizes of `shape`
// (half precision where the publisher's file has it). For the benchmark, which needs a
// full-size network where the real weights may be absent.
// `leave_out` names a parameter not to write (a damaged archive, for tests).
void write_random_archive(const std::filesystem::path& archive, const ClipShape& shape,
                          std::uint64_t seed, const std::string& leave_out = "");

// The shape of the published ViT-B/32.
ClipShape vit_b32_shape();

// `count` standard normal floats from LibTorch's CPU generator seeded with `seed`, as
// torch::randn draws them (the same numbers as the reference's torch.randn).
std::vector<float> seeded_normal(std::uint64_t seed, std::int64_t count);

// The machine's single-precision matrix-multiply rate in GFLOP/s, as LibTorch reaches
// it on a large square product (n x n times n x n, best of repeated runs over about
// `seconds`). The ceiling the benchmark compares the network against.
double measure_matmul_gflops(int n = 2048, double seconds = 3.0);

// Sets LibTorch's threads for the operators of one call to the machine's core count
// (done once, by the first network loaded).
void use_all_cores_for_inference();

}  // namespace nimbrel
