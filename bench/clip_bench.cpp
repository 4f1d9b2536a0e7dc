// Scene-analysis benchmark: ViT-B/32 on 12-megapixel JPEGs. The weights are those in
// WORK/models when it holds them (the hub's clip-vit-base-patch32/ or ViT-B-32.pt, as the
// service would choose), else a full-size network with random weights (the published
// shapes, written as an archive in the published layout): the same arithmetic either way.
//
//   (a) the bare network forward at batch 32 in images/s, beside this machine's
//       matrix-multiply rate measured in the same run (a large torch::mm), as a
//       fraction of that ceiling at 8.82 GFLOP per image;
//   (b) the whole analysis job (decode, quality, preprocessing, inference, catalogue
//       writes) over a folder of photos, in images/s;
//   (c) peak resident memory after loading the model and after the job;
//   (d) what bfloat16 does on this processor: a 2048-square matrix multiply in bfloat16
//       (LibTorch's oneDNN path) beside the same in float32, measured before the engine
//       installs its tensor memory: LibTorch 1.13's bfloat16 matrix multiply asserts on
//       an allocator whose blocks are not their own context, as the engine's are, so a
//       bfloat16 forward through the engine cannot run as it stands.
//
// Usage: bench_clip --photos DIR --work DIR --vocabulary FILE [--rounds 3]
// Prints one JSON object with the figures on the last line.
#include <sys/resource.h>
#include <torch/torch.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clip_engine/analysis_job.h"
#include "clip_engine/clip_engine.h"
#include "clip_engine/clip_network.h"
#include "clip_engine/precision.h"
#include "clip_engine/process_setup.h"
#include "clip_engine/tensor_memory.h"
#include "common/json_text.h"
#include "database/catalogue.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

constexpr double GFLOP_PER_IMAGE = 8.82;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The best rate of an n-by-n matrix multiply in `dtype`, in GFLOP/s.
double matmul_gflops(int n, torch::ScalarType dtype, double seconds) {
  c10::InferenceMode guard;
  const torch::Tensor a = torch::randn({n, n}).to(dtype), b = torch::randn({n, n}).to(dtype);
  torch::Tensor c = torch::mm(a, b);
  double best = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    const auto t0 = std::chrono::steady_clock::now();
    torch::mm_out(c, a, b);
    best = std::max(best, 2.0 * n * n * static_cast<double>(n) / seconds_since(t0) / 1e9);
  } while (seconds_since(start) < seconds);
  return best;
}

class NullSink : public EventSink {
 public:
  Task<> emit(const Json&) override { co_return; }
};

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::prepare_process_for_inference(argv);
  const fs::path photos = arg(argc, argv, "--photos", "");
  const fs::path work = arg(argc, argv, "--work", "/tmp/nimbrel-clip-bench");
  const fs::path vocabulary = arg(argc, argv, "--vocabulary", "");
  const int rounds = std::stoi(arg(argc, argv, "--rounds", "3"));
  if (photos.empty() || vocabulary.empty()) {
    std::cerr << "usage: bench_clip --photos DIR --work DIR --vocabulary FILE [--rounds N]\n";
    return 2;
  }
  // (d) first, while LibTorch still uses its own allocator.
  torch::set_num_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  double mm_f32_plain = 0, mm_bf16 = 0;
  for (int r = 0; r < rounds; ++r) {
    mm_f32_plain = std::max(mm_f32_plain, matmul_gflops(2048, torch::kFloat32, 2.0));
    mm_bf16 = std::max(mm_bf16, matmul_gflops(2048, torch::kBFloat16, 2.0));
  }
  std::cerr << "[bench] 2048 mm: float32 " << mm_f32_plain << " GFLOP/s, bfloat16 " << mm_bf16
            << " GFLOP/s\n";
  const fs::path models = work / "models";
  fs::create_directories(models);
  ClipWeightsChoice weights = choose_clip_weights(models);
  if (!weights.missing.empty()) {
    const fs::path random = models / CLIP_ARCHIVE_FILE;
    std::cerr << "[bench] writing a random full-size archive to " << random << "\n";
    write_random_archive(random, vit_b32_shape(), 1);
    weights = choose_clip_weights(models);
  }
  std::cerr << weights.note << "\n";
  const fs::path archive = weights.source;
  fs::copy_file(vocabulary, models / CLIP_VOCABULARY_FILE, fs::copy_options::overwrite_existing);

  // (a) matrix-multiply ceiling and the bare forward, interleaved so that both see the
  // same machine load. The network is freed before (b) loads its own.
  // Where the processor multiplies bfloat16 in hardware, the same forward with the
  // image tower's products in bfloat16 runs beside it, and the two outputs are compared.
  double best_mm = 0, best_forward = 0, best_forward_bf16 = 0, kept_mb = 0;
  double min_cosine_bf16 = 1;
  constexpr int BATCH = 32;
  {
    const ClipNetwork network(archive);
    std::unique_ptr<ClipNetwork> bf16;
    if (processor_has_bf16()) {
      set_inference_precision(Precision::bf16);
      bf16 = std::make_unique<ClipNetwork>(archive);
      set_inference_precision(Precision::float32);
    }
    const std::vector<float> input = seeded_normal(3, std::int64_t{BATCH} * 3 * 224 * 224);
    const std::vector<float> exact = network.encode_images(input.data(), BATCH);  // warm-up
    if (bf16) {
      const std::vector<float> rough = bf16->encode_images(input.data(), BATCH);
      const std::size_t dim = exact.size() / BATCH;
      for (std::size_t i = 0; i < BATCH; ++i) {
        double dot = 0;  // both rows are unit length
        for (std::size_t j = 0; j < dim; ++j) dot += exact[i * dim + j] * rough[i * dim + j];
        min_cosine_bf16 = std::min(min_cosine_bf16, dot);
      }
    }
    kept_mb = static_cast<double>(kept_tensor_memory_bytes()) / (1 << 20);
    for (int r = 0; r < rounds; ++r) {
      best_mm = std::max(best_mm, measure_matmul_gflops(2048, 2.0));
      auto t0 = std::chrono::steady_clock::now();
      network.encode_images(input.data(), BATCH);
      best_forward = std::max(best_forward, BATCH / seconds_since(t0));
      if (bf16) {
        t0 = std::chrono::steady_clock::now();
        bf16->encode_images(input.data(), BATCH);
        best_forward_bf16 = std::max(best_forward_bf16, BATCH / seconds_since(t0));
      }
      std::cerr << "[bench] round " << r + 1 << ": mm " << best_mm << " GFLOP/s, forward "
                << best_forward << " images/s, bfloat16 forward " << best_forward_bf16
                << " images/s\n";
    }
  }
  const double forward_gflops = best_forward * GFLOP_PER_IMAGE;

  // (b) the analysis job over the folder, model loaded beforehand.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(photos))
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  asio::thread_pool sqlite_pool(2);
  const fs::path db = work / "bench.db";
  fs::remove(db);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  catalogue.run_blocking([&](Connection& c) {
    for (const auto& f : files)
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                {f, fs::path(f).filename().string()});
  });
  asio::io_context loop;
  double rss_loaded = 0, job_seconds = 0;
  asio::co_spawn(
      loop,
      [&]() -> Task<> {
        co_await get_engine(pool, models);
        rss_loaded = peak_rss_mb();
        NullSink sink;
        const auto t0 = std::chrono::steady_clock::now();
        co_await run_clip_analysis(sink, catalogue, pool, models);
        job_seconds = seconds_since(t0);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  loop.run();
  const double rss_after = peak_rss_mb();

  Json out = Json::object();
  out["cores"] = std::thread::hardware_concurrency();
  out["mm_gflops"] = round_to(best_mm, 1);
  out["forward_images_per_s"] = round_to(best_forward, 2);
  out["forward_gflops"] = round_to(forward_gflops, 1);
  out["forward_fraction_of_mm"] = round_to(forward_gflops / best_mm, 3);
  out["mm_float32_default_allocator_gflops"] = round_to(mm_f32_plain, 1);
  out["mm_bf16_gflops"] = round_to(mm_bf16, 1);
  out["mm_bf16_over_float32"] = round_to(mm_bf16 / mm_f32_plain, 3);
  out["processor_has_bf16"] = processor_has_bf16();
  out["forward_bf16_images_per_s"] = round_to(best_forward_bf16, 2);
  out["forward_bf16_over_float32"] = round_to(best_forward_bf16 / best_forward, 3);
  out["forward_bf16_min_cosine"] = round_to(min_cosine_bf16, 6);
  out["job_photos"] = files.size();
  out["job_images_per_s"] = round_to(static_cast<double>(files.size()) / job_seconds, 2);
  out["tensor_memory_kept_mb"] = round_to(kept_mb, 1);
  out["peak_rss_mb_after_load"] = round_to(rss_loaded, 1);
  out["peak_rss_mb_after_job"] = round_to(rss_after, 1);
  std::cout << json_dumps(out) << std::endl;
  return 0;
}
