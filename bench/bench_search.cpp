// Text search over a large generated catalogue.
//
//   bench_search [photos=100000] [work-dir] [queries=50]
//
// Given a work-dir that already holds the catalogue of that many photos, it is not seeded
// again: the first search is then that of a restart, with the compact copy saved beside
// the catalogue by the earlier run. At the end every query is ranked once more by brute
// force over the catalogue's float32 values and the 50 best compared with ours.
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "database/search_store.h"
#include "search/embedding_index.h"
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
  return nimbrel::bench::random_unit(rng, DIM);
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
  const bool reuse = argc > 2 && std::filesystem::exists(db);
  if (!reuse) {
    std::filesystem::remove(db);
    std::filesystem::remove(search_file_of(db));
  }

  asio::thread_pool sqlite_pool(2);
  asio::thread_pool pool(2);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  auto start = Clock::now();
  if (reuse) {
    std::printf("catalogue kept from an earlier run (%.0f MB), compact copy %s\n",
                std::filesystem::file_size(db) / 1e6,
                std::filesystem::exists(search_file_of(db)) ? "present" : "absent");
  } else {
    seed(catalogue, photos);
    std::printf("seeded %d analysed photos in %.1f s (catalogue %.0f MB)\n", photos,
                seconds_since(start), std::filesystem::file_size(db) / 1e6);
  }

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
  const EmbeddingIndex& index = embedding_index_for(catalogue);
  const char* origin = index.origin() == EmbeddingIndex::Origin::file ? "the saved compact copy"
                       : index.origin() == EmbeddingIndex::Origin::file_set_right
                           ? "the saved copy, set right"
                           : "the catalogue's texts";
  std::printf("first search (matrix from %s): %.2f s (processor %.2f s), peak RSS %ld MB\n", origin,
              seconds_since(start), cpu_seconds() - cpu, peak_rss_mb());
  std::printf(
      "matrix: %zu rows x %zu int8 codes + scale + id = %.0f MB; compact copy file %.0f MB\n",
      index.size(), index.dimension(),
      static_cast<double>(index.size() * (index.dimension() + 12)) / 1e6,
      std::filesystem::exists(search_file_of(db))
          ? static_cast<double>(std::filesystem::file_size(search_file_of(db))) / 1e6
          : 0.0);

  std::vector<double> times;
  std::vector<double> cpu_times;
  std::vector<std::vector<std::int64_t>> our_lists;
  std::ofstream ours(dir / "ours.txt");
  for (int i = 1; i <= queries; ++i) {
    start = Clock::now();
    cpu = cpu_seconds();
    const auto hits = search(qs[static_cast<std::size_t>(i)]);
    times.push_back(seconds_since(start) * 1000);
    cpu_times.push_back((cpu_seconds() - cpu) * 1000);
    our_lists.emplace_back();
    for (std::size_t k = 0; k < hits.size(); ++k) {
      ours << (k ? " " : "") << hits[k].card.id;
      our_lists.back().push_back(hits[k].card.id);
    }
    ours << '\n';
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf(
      "search after load (%d queries): median %.1f ms (processor %.1f ms), fastest %.1f ms, "
      "slowest %.1f ms\n",
      queries, times[times.size() / 2], cpu_times[cpu_times.size() / 2], times.front(),
      times.back());

  std::printf("peak RSS after the queries %ld MB\n", peak_rss_mb());

  // The float32 ranking by brute force: every stored text read once, each query's 50 best
  // kept in a heap (worst on top).
  using Entry = std::pair<float, std::int64_t>;
  const auto worse = [](const Entry& a, const Entry& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  std::vector<std::vector<Entry>> best(static_cast<std::size_t>(queries));
  // Named: the coroutine holds a reference to it until the loop has run.
  const std::function<void(const StoredEmbeddingView&)> rank_exactly =
      [&](const StoredEmbeddingView& row) {
        if (!row.clip_embedding) return;
        for (int i = 0; i < queries; ++i) {
          const auto cosine =
              exact_cosine(*row.clip_embedding, qs[static_cast<std::size_t>(i) + 1]);
          if (!cosine) continue;
          auto& heap = best[static_cast<std::size_t>(i)];
          const Entry e{*cosine, row.id};
          if (heap.size() < 50) {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end(), worse);
          } else if (worse(e, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), worse);
            heap.back() = e;
            std::push_heap(heap.begin(), heap.end(), worse);
          }
        }
      };
  asio::io_context loop;
  auto done =
      asio::co_spawn(loop, for_each_analysed_embedding(catalogue, rank_exactly), asio::use_future);
  loop.run();
  done.get();
  int same = 0;
  for (int i = 0; i < queries; ++i) {
    auto& heap = best[static_cast<std::size_t>(i)];
    std::sort_heap(heap.begin(), heap.end(), worse);
    std::vector<std::int64_t> expected;
    for (const auto& e : heap) expected.push_back(e.second);
    if (expected == our_lists[static_cast<std::size_t>(i)]) ++same;
  }
  std::printf("top 50 identical in order to the float32 ranking for %d of %d queries\n", same,
              queries);

  pool.join();
  sqlite_pool.join();
  if (argc <= 2) std::filesystem::remove(db);  // a work-dir given keeps it for the reference
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) { return nimbrel::run(argc, argv); }
