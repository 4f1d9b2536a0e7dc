// Similar-photo grouping over many perceptual hashes.
//
//   bench_similar HASH_FILE DISTANCE GROUPS_OUT [work-dir]
//
// Reads one hash text per line, groups them at DISTANCE (best of five runs, wall time)
// and writes the groups, one line of positions each, to GROUPS_OUT so that the
// reference can be checked against them. Then seeds a real catalogue file in work-dir
// with one photo per hash and times the whole view as the route runs it (hash read,
// grouping on the worker pool, the cards of the 20 largest groups).
#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "dedupe/similar.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the whole process (all threads): on a machine shared with other
// work it says what the work itself costs, where wall time also counts the waiting.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void seed(Catalogue& catalogue, const std::vector<std::string>& hashes) {
  catalogue.run_blocking([&hashes](Connection& c) {
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      c.execute(
          "INSERT INTO photos (path, filename, file_size, width, height, perceptual_hash, "
          "quality_score, taken_at) VALUES (?, ?, ?, 4000, 3000, ?, ?, '2024-01-01T00:00:00')",
          {"/library/" + name, name, 3000000 + static_cast<std::int64_t>(i % 1000), hashes[i],
           static_cast<double>(i % 80)});
    }
  });
}

int run(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_similar HASH_FILE DISTANCE GROUPS_OUT [work-dir]\n";
    return 2;
  }
  std::vector<std::string> hashes;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) hashes.push_back(line);
  const int distance = std::stoi(argv[2]);

  double best = 1e9;
  double best_cpu = 1e9;
  std::vector<std::vector<std::size_t>> groups;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    groups = group_similar_hashes(hashes, distance);
    best = std::min(best, seconds_since(start));
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu);
  }
  std::size_t grouped = 0;
  std::ofstream out(argv[3]);
  for (const auto& g : groups) {
    grouped += g.size();
    for (std::size_t i = 0; i < g.size(); ++i) out << (i ? " " : "") << g[i];
    out << '\n';
  }
  std::printf(
      "grouping: %zu hashes at distance %d: %zu groups, %zu photos, best of 5 %.3f s "
      "(processor %.3f s)\n",
      hashes.size(), distance, groups.size(), grouped, best, best_cpu);

  const std::filesystem::path dir = argc > 4 ? argv[4] : std::filesystem::temp_directory_path();
  const std::filesystem::path db = dir / "bench-similar.db";
  std::filesystem::remove(db);
  asio::thread_pool sqlite_pool(2);
  asio::thread_pool pool(2);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  seed(catalogue, hashes);
  for (int round = 0; round < 3; ++round) {
    asio::io_context read_loop;
    auto start = Clock::now();
    double cpu = cpu_seconds();
    auto read = asio::co_spawn(read_loop, list_photo_hashes(catalogue), asio::use_future);
    read_loop.run();
    const std::size_t read_count = read.get().size();
    std::printf("hash read alone: %.3f s (processor %.3f s), %zu hashes\n", seconds_since(start),
                cpu_seconds() - cpu, read_count);
    asio::io_context loop;
    start = Clock::now();
    cpu = cpu_seconds();
    auto view =
        asio::co_spawn(loop, get_similar_groups(catalogue, pool, distance, 20), asio::use_future);
    loop.run();
    const auto listed = view.get();
    std::printf(
        "whole view (catalogue read, grouping, 20 groups' cards): %.3f s (processor %.3f s), "
        "%zu groups\n",
        seconds_since(start), cpu_seconds() - cpu, listed.size());
  }
  pool.join();
  sqlite_pool.join();
  std::filesystem::remove(db);
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) { return nimbrel::run(argc, argv); }
