// Text search over a large generated catalogue.
//
//   bench_search [photos=100000] [work-dir] [queries=50]
//
// Seeds a real catalogue file with `photos` analysed photos, each with a random unit
// 512-value embedding stored as the analysis stores it (JSON text of float32 values),
// stamped as the analysis stamps them (one stamp per batch of 32, batches 8 s apart),
// then times, through the same code the route runs: the first search (the matrix read
// from the catalogue), and `queries` searches after it (each: the look for newly
// analysed photos, the ranking of every row, the cards of the 50 best). The text
// encoding is timed separately by bench_text_encoder.
//
// For the NumPy reference it leaves in work-dir: the catalogue bench-search.db,
// queries.f32 (the first query warms up) and, per timed query, our 50 ids (ours.txt).
#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "database/catalogue.h"
#include "search/text_search.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int DIM = 512;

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

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(DIM);
  double norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

template <class T>
void write_raw(const std::filesystem::path& p, const std::vector<T>& values) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
}

void seed(Catalogue& catalogue, int photos) {
  std::mt19937_64 rng(11);
  catalogue.run_blocking([&](Connection& c) {
    for (int i = 0; i < photos; ++i) {
      const std::vector<float> e = random_unit(rng);
      const std::string text = json_dumps(Json(std::vector<double>(e.begin(), e.end())));
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      c.execute(
          "INSERT INTO photos (path, filename, taken_at, clip_embedding, processed_at) VALUES "
          "(?, ?, '2024-01-01T00:00:00', ?, datetime('2026-12-15 10:00:00', ?))",
          {"/library/" + name, name, text, "+" + std::to_string(i / 32 * 8) + " seconds"});
    }
  });
}

int run(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 100000;
  const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const int queries = argc > 3 ? std::stoi(argv[3]) : 50;
  const std::filesystem::path db = dir / "bench-search.db";
  std::filesystem::remove(db);

  asio::thread_pool sqlite_pool(2);
  asio::thread_pool pool(2);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  auto start = Clock::now();
  seed(catalogue, photos);
  std::printf("seeded %d analysed photos in %.1f s (catalogue %.0f MB)\n", photos,
              seconds_since(start), std::filesystem::file_size(db) / 1e6);

  std::mt19937_64 rng(7);
  std::vector<std::vector<float>> qs;
  std::vector<float> flat;
  for (int i = 0; i < queries + 1; ++i) {
    qs.push_back(random_unit(rng));
    flat.insert(flat.end(), qs.back().begin(), qs.back().end());
  }
  write_raw(dir / "queries.f32", flat);

  auto search = [&](const std::vector<float>& q) {
    asio::io_context loop;
    auto f = asio::co_spawn(loop, search_by_embedding(catalogue, pool, q, 50), asio::use_future);
    loop.run();
    return f.get();
  };
  start = Clock::now();
  double cpu = cpu_seconds();
  search(qs[0]);
  std::printf(
      "first search (matrix read from the catalogue): %.2f s (processor %.2f s), peak RSS %ld MB\n",
      seconds_since(start), cpu_seconds() - cpu, peak_rss_mb());

  std::vector<double> times;
  std::vector<double> cpu_times;
  std::ofstream ours(dir / "ours.txt");
  for (int i = 1; i <= queries; ++i) {
    start = Clock::now();
    cpu = cpu_seconds();
    const auto hits = search(qs[static_cast<std::size_t>(i)]);
    times.push_back(seconds_since(start) * 1000);
    cpu_times.push_back((cpu_seconds() - cpu) * 1000);
    for (std::size_t k = 0; k < hits.size(); ++k) ours << (k ? " " : "") << hits[k].card.id;
    ours << '\n';
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf(
      "search after load (%d queries): median %.1f ms (processor %.1f ms), fastest %.1f ms, "
      "slowest %.1f ms\n",
      queries, times[times.size() / 2], cpu_times[cpu_times.size() / 2], times.front(),
      times.back());

  pool.join();
  sqlite_pool.join();
  if (argc <= 2) std::filesystem::remove(db);  // a work-dir given keeps it for the reference
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) { return nimbrel::run(argc, argv); }
