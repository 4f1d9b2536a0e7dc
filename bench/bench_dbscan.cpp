// Face clustering benchmark: DBSCAN (cosine, eps 0.5, min 2) on generated embeddings with
// the structure of a photo library's faces: a few thousand people with several faces
// each (within-person cosine mostly 0.5-0.75), a common direction all faces share a
// little, and a fifth of faces that belong to nobody.
//
//   bench_dbscan N [--save PATH] [--threads T]
//
// Prints one JSON line: n, seconds, peak_rss_mb (the whole process, embeddings
// included), people and noise. With --save, writes the embeddings (float64, N x 512) to
// PATH and the labels (int32) to PATH.labels for bench/dbscan_bench.py to compare.
#include <sys/resource.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "face_engine/dbscan.h"

namespace {

constexpr std::size_t DIM = 512;

void normalise(double* v) {
  double s = 0;
  for (std::size_t k = 0; k < DIM; ++k) s += v[k] * v[k];
  s = std::sqrt(s);
  for (std::size_t k = 0; k < DIM; ++k) v[k] /= s;
}

std::vector<double> library_faces(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0, 1);
  std::poisson_distribution<int> extra(4);
  std::vector<double> data(n * DIM);
  std::vector<double> common(DIM), centre(DIM);
  for (auto& x : common) x = g(rng);
  normalise(common.data());
  std::size_t i = 0;
  while (i < n) {
    if (u(rng) < 0.2 / (0.2 + 0.8 / 5.0)) {  // about a fifth of faces are strangers
      double* v = data.data() + i * DIM;
      for (std::size_t k = 0; k < DIM; ++k)
        v[k] = 0.25 * common[k] + g(rng) / std::sqrt(double(DIM));
      normalise(v);
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < DIM; ++k)
      centre[k] = 0.25 * common[k] + g(rng) / std::sqrt(double(DIM));
    normalise(centre.data());
    const double spread = 0.6 + 0.45 * u(rng);
    const int faces = 2 + extra(rng);
    for (int f = 0; f < faces && i < n; ++f, ++i) {
      double* v = data.data() + i * DIM;
      for (std::size_t k = 0; k < DIM; ++k)
        v[k] = centre[k] + spread * g(rng) / std::sqrt(double(DIM));
      normalise(v);
    }
  }
  // Faces of one person are spread over the library, not stored side by side.
  for (std::size_t a = n - 1; a > 0; --a) {
    const std::size_t b = rng() % (a + 1);
    if (a != b)
      std::swap_ranges(data.begin() + a * DIM, data.begin() + (a + 1) * DIM,
                       data.begin() + b * DIM);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dbscan N [--save PATH] [--threads T]\n");
    return 2;
  }
  const std::size_t n = std::stoul(argv[1]);
  std::string save;
  nimbrel::DbscanOptions options;
  for (int a = 2; a + 1 < argc; a += 2) {
    if (!std::strcmp(argv[a], "--save")) save = argv[a + 1];
    if (!std::strcmp(argv[a], "--threads"))
      options.threads = static_cast<unsigned>(std::stoul(argv[a + 1]));
  }
  const std::vector<double> data = library_faces(n, 42 + n);
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int> labels = nimbrel::dbscan_cosine(data, n, DIM, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * double(cpu1.tv_nsec - cpu0.tv_nsec);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  int people = 0;
  std::size_t noise = 0;
  for (int l : labels) {
    people = std::max(people, l + 1);
    noise += l < 0;
  }
  std::printf(
      "{\"n\": %zu, \"seconds\": %.3f, \"cpu_seconds\": %.3f, \"peak_rss_mb\": %.1f, \"people\": "
      "%d, \"noise\": %zu}\n",
      n, seconds, cpu, usage.ru_maxrss / 1024.0, people, noise);
  if (!save.empty()) {
    std::ofstream(save, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size() * sizeof(double)));
    std::vector<std::int32_t> out(labels.begin(), labels.end());
    std::ofstream(save + ".labels", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()),
               static_cast<std::streamsize>(out.size() * 4));
  }
  return 0;
}
