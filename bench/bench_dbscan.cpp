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
#include <string>
#include <vector>

#include "face_engine/dbscan.h"
#include "library_faces.h"

using nimbrel::bench::DIM;
using nimbrel::bench::library_faces;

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
