// Photo file reader throughput without the service: every image below a folder read
// with process_single_file, first one file after another, then a batch at a time
// spread over a worker pool as the scan job does. For tuning the reader; the figures
// that count come from scan_bench.py through the real service.
//
// Usage: bench_scan_reader FOLDER [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "scanner/folder_listing.h"
#include "scanner/photo_reader.h"
#include "scanner/scan_job.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_scan_reader FOLDER [THREADS]\n";
    return 2;
  }
  const std::vector<std::string> files = nimbrel::list_image_files(argv[1]);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;

  auto t0 = Clock::now();
  std::size_t ok = 0;
  for (const auto& f : files) ok += nimbrel::process_single_file(f).has_value();
  const double sequential = std::chrono::duration<double>(Clock::now() - t0).count();

  boost::asio::thread_pool pool(static_cast<std::size_t>(threads));
  t0 = Clock::now();
  for (std::size_t i = 0; i < files.size(); i += nimbrel::SCAN_BATCH_SIZE) {
    std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(i),
                                   files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + nimbrel::SCAN_BATCH_SIZE)));
    nimbrel::read_files_in_parallel(pool, batch);
  }
  const double parallel = std::chrono::duration<double>(Clock::now() - t0).count();
  pool.join();

  std::printf("{\"files\": %zu, \"readable\": %zu, \"sequential_ms_per_file\": %.1f, "
              "\"parallel_files_per_s\": %.2f}\n",
              files.size(), ok, sequential * 1000 / files.size(), files.size() / parallel);
}
