// Photo file reader throughput without the service: every image below a folder read
// with process_single_file, first one file after another, then by several threads at
// once as the scan job reads a batch. For tuning the reader; the figures
// that count come from scan_bench.py through the real service.
//
// Usage: bench_scan_reader FOLDER [THREADS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>
#include <vector>

#include "scanner/folder_listing.h"
#include "scanner/photo_reader.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_scan_reader FOLDER [THREADS]\n";
    return 2;
  }
  const std::vector<std::string> files = nimbrel::list_image_files(argv[1]);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;

  auto t0 = Clock::now();
  const std::clock_t cpu0 = std::clock();
  std::size_t ok = 0;
  for (const auto& f : files) ok += nimbrel::process_single_file(f).has_value();
  const double sequential = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;

  // As the scan job reads a batch: workers claiming the next unread file.
  t0 = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
        nimbrel::process_single_file(files[i]);
    });
  }
  for (auto& w : workers) w.join();
  const double parallel = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf(
      "{\"files\": %zu, \"readable\": %zu, \"sequential_ms_per_file\": %.1f, \"cpu_ms_per_file\": "
      "%.1f, "
      "\"parallel_files_per_s\": %.2f}\n",
      files.size(), ok, sequential * 1000 / files.size(), cpu * 1000 / files.size(),
      files.size() / parallel);
}
