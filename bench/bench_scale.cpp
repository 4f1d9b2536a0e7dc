// The service at library scale: seeds a catalogue of N photos as a scan, the analysis
// and face detection leave them (dates over twelve years, positions on half, MD5 and
// perceptual hashes with one photo in ten a look-alike, 512-value scene embeddings and
// scene scores, faces on a third of them in a few thousand people), then serves it with
// the real server on loopback and times every route the page uses and every job it
// starts, with the longest time the loop was held and the peak memory of each step.
//
//   bench_scale [photos=1000000] [work folder] [routes|plan|seed]
//
// With "routes" the three jobs (events, duplicates, plan) are left out: at a million
// photos each takes longer than the routes together, and the routes that list events
// and duplicate groups then list none unless a run before grouped them. "plan" leaves
// out the events and duplicates jobs only, for a catalogue they already ran on. With
// "seed" the catalogue is only written, so a long seed can run beside other work and
// the timings later on a quiet machine.
// The work folder (default: a fresh one in /tmp, removed afterwards) keeps the catalogue
// and the library of hard links between runs when given. Search is timed through the
// route's own code with random unit queries: the text encoder needs the published
// model, and bench_text_encoder times it.
#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include <sys/resource.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/api/http_client.h"
#include "bench_support.h"
#include "clip_engine/clip_engine.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "search/text_search.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int DIM = 512;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process's peak resident memory since the last reset_peak(), in MB.
long peak_mb() { return nimbrel::bench::status_kb("VmHWM:") / 1024; }

using nimbrel::bench::reset_peak;

// Wakes every millisecond on the loop; how late it wakes is how long the loop was held.
std::atomic<long> g_longest_hold_us{0};
Task<> probe(const std::atomic<bool>& stop) {
  while (!stop) {
    const auto asked = Clock::now();
    co_await sleep_for(1ms);
    const long late =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked - 1ms).count();
    if (late > g_longest_hold_us) g_longest_hold_us = late;
  }
}

std::string unit_vector_text(std::mt19937_64& rng, std::vector<float>* keep = nullptr) {
  const std::vector<float> v = nimbrel::bench::random_unit(rng, DIM);
  if (keep) *keep = v;
  return json_dumps(Json(std::vector<double>(v.begin(), v.end())));
}

std::string hex(std::mt19937_64& rng, int digits) {
  static const char* HEX = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += HEX[rng() % 16];
  return s;
}

// A unit vector's text as the analysis stores it: each float in its shortest form, which
// reads back to the same float.
void embedding_text(std::mt19937_64& rng, std::string& out) {
  const std::vector<float> v = nimbrel::bench::random_unit(rng, DIM);
  out.assign(1, '[');
  char number[32];
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out += ", ";
    const auto end = std::to_chars(number, number + sizeof number, v[k]).ptr;
    out.append(number, end);
  }
  out += ']';
}

// One prepared statement, bound and stepped once per row.
class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;
  void text(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void real(int i, double v) { sqlite3_bind_double(st_, i, v); }
  void null(int i) { sqlite3_bind_null(st_, i); }
  std::int64_t run() {
    if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(st_);
    return sqlite3_last_insert_rowid(db_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// Writes every row in one transaction through prepared statements, as a bulk load: the
// file is synced once at the end rather than at every commit. The count triggers run as
// they do for a scan.
void seed(const fs::path& db_path, const fs::path& library, int photos) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> day(0, 365 * 12), second(0, 86399), coin(0, 99);
  std::uniform_real_distribution<double> lat(-50, 60), lon(-120, 150), unit(0, 1);
  const int people = std::max(1, photos / 300);
  fs::create_directories(library);
  const fs::path original = library / "original.jpg";
  std::ofstream(original) << "jpeg bytes";
  sqlite3* raw = nullptr;
  if (sqlite3_open(db_path.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("cannot open");
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  exec(db.get(), "PRAGMA synchronous = OFF");
  exec(db.get(), "PRAGMA cache_size = -262144");
  exec(db.get(), "PRAGMA foreign_keys = ON");
  exec(db.get(), "BEGIN IMMEDIATE");
  {
    Insert person(db.get(), "INSERT INTO people (name, face_count) VALUES (?, 0)");
    for (int p = 0; p < people; ++p) {
      person.text(1,
                  p % 10 == 0 ? "Friend " + std::to_string(p) : "Person " + std::to_string(p + 1));
      person.run();
    }
    Insert photo(db.get(),
                 "INSERT INTO photos (path, filename, file_size, width, height, file_hash, "
                 "perceptual_hash, taken_at, gps_lat, gps_lon, camera_make, camera_model, "
                 "clip_embedding, clip_labels, blur_score, brightness, quality_score, "
                 "processed_at) VALUES (?, ?, ?, 4000, 3000, ?, ?, ?, ?, ?, 'Canon', 'EOS 80D', "
                 "?, ?, ?, ?, ?, datetime('now'))");
    Insert face(db.get(),
                "INSERT INTO faces (photo_id, person_id, bbox_x, bbox_y, bbox_w, bbox_h, "
                "confidence) VALUES (?, ?, 100, 120, 300, 380, 0.8)");
    Insert face_embedding(db.get(),
                          "INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)");
    // A photo searched without a face keeps a placeholder row with no embedding.
    Insert no_face(db.get(), "INSERT INTO faces (photo_id, confidence) VALUES (?, 0.0)");
    std::vector<std::string> look_alike_hashes;
    std::string text;
    for (int i = 0; i < photos; ++i) {
      const fs::path dir = library / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(dir);
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      const fs::path path = dir / name;
      std::error_code ec;
      fs::create_hard_link(original, path, ec);
      photo.text(1, path.string());
      photo.text(2, name);
      photo.integer(3, 2000000 + static_cast<std::int64_t>(rng() % 6000000));
      photo.text(4, hex(rng, 32));
      if (coin(rng) >= 3) {
        const std::time_t t = 1388534400 + static_cast<std::time_t>(day(rng)) * 86400 + second(rng);
        char taken[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(taken, sizeof taken, "%Y-%m-%dT%H:%M:%S", &tm);
        photo.text(6, taken);
      } else {
        photo.null(6);
      }
      std::string phash = hex(rng, 16);
      if (coin(rng) < 10 && !look_alike_hashes.empty()) {
        phash = look_alike_hashes[rng() % look_alike_hashes.size()];
      } else if (look_alike_hashes.size() < static_cast<std::size_t>(photos / 40 + 1)) {
        look_alike_hashes.push_back(phash);
      }
      photo.text(5, phash);
      if (i % 2 == 0) {
        photo.real(7, lat(rng));
        photo.real(8, lon(rng));
      } else {
        photo.null(7);
        photo.null(8);
      }
      embedding_text(rng, text);
      photo.text(9, text);
      Json labels = Json::object();
      double rest = 1.0;
      for (std::size_t k = 0; k < CATEGORY_COUNT; ++k) {
        const double share = k + 1 == CATEGORY_COUNT ? rest : rest * unit(rng) * 0.3;
        labels[CATEGORY_NAMES[k]] = std::round(share * 10000) / 10000;
        rest -= share;
      }
      photo.text(10, json_dumps(labels));
      photo.real(11, 50 + unit(rng) * 900);
      photo.real(12, 40 + unit(rng) * 180);
      photo.real(13, unit(rng) * 100);
      const std::int64_t id = photo.run();
      if (i % 3 == 0) {
        const int faces = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < faces; ++f) {
          face.integer(1, id);
          if (coin(rng) < 85) {
            face.integer(2, 1 + static_cast<std::int64_t>(rng() % people));
          } else {
            face.null(2);
          }
          const std::int64_t face_id = face.run();
          embedding_text(rng, text);
          face_embedding.integer(1, face_id);
          face_embedding.text(2, text);
          face_embedding.run();
        }
      } else {
        no_face.integer(1, id);
        no_face.run();
      }
      if (i % 100000 == 99999) {
        std::printf("  seeded %d\n", i + 1);
        std::fflush(stdout);
      }
    }
  }
  exec(db.get(),
       "UPDATE people SET face_count = (SELECT COUNT(*) FROM faces WHERE person_id = people.id)");
  exec(db.get(), "COMMIT");
}

struct Timing {
  double first_ms = 0;
  double median_ms = 0;
  double hold_ms = 0;
  long peak = 0;
  std::size_t bytes = 0;
};

Timing time_it(const std::function<std::size_t()>& step, int repeats) {
  Timing t;
  std::vector<double> times;
  g_longest_hold_us = 0;
  reset_peak();
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    t.bytes = step();
    times.push_back(seconds_since(start) * 1000);
  }
  t.first_ms = times.front();
  std::sort(times.begin(), times.end());
  t.median_ms = times[times.size() / 2];
  t.hold_ms = static_cast<double>(g_longest_hold_us.load()) / 1000;
  t.peak = peak_mb();
  return t;
}

void report(const std::string& what, const Timing& t) {
  std::printf("| %-44s | %9.1f | %9.1f | %8.1f | %7ld | %9.2f |\n", what.c_str(), t.first_ms,
              t.median_ms, t.hold_ms, t.peak, static_cast<double>(t.bytes) / 1e6);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 1000000;
  const bool keep = argc > 2;
  const std::string_view mode = argc > 3 ? argv[3] : "";
  const bool jobs = mode.empty();
  const bool plan_job = jobs || mode == "plan";
  const fs::path work =
      keep ? fs::path(argv[2])
           : fs::temp_directory_path() / ("nimbrel-bench-scale-" + std::to_string(::getpid()));
  fs::create_directories(work / "web");
  const fs::path db = work / "nimbrel.db";

  asio::io_context loop(1);
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  asio::thread_pool sqlite_pool(4);
  asio::thread_pool quick_pool(2);
  Catalogue catalogue(db, sqlite_pool);
  const bool fresh = !fs::exists(db);
  catalogue.init_db();
  if (fresh) {
    const auto start = Clock::now();
    seed(db, work / "library", photos);
    std::printf("seeded %d photos in %.0f s; catalogue %.0f MB\n", photos, seconds_since(start),
                static_cast<double>(fs::file_size(db)) / 1e6);
  }
  if (mode == "seed") return 0;
  Services services{catalogue, pool, work / "web", work / "models"};
  services.quick_pool = &quick_pool;
  const Router router = build_router();
  HttpServer server(loop, services, router);
  const unsigned short port = server.listen("127.0.0.1", 0);
  std::atomic<bool> stop{false};
  asio::co_spawn(loop, probe(stop), asio::detached);
  std::thread loop_thread([&loop] { loop.run(); });

  const auto get = [port](const std::string& target) {
    return [port, target]() -> std::size_t {
      const auto r = testing::request(port, "GET", target);
      if (r.status != 200)
        throw std::runtime_error(target + " answered " + std::to_string(r.status) + ": " + r.body);
      return r.body.size();
    };
  };
  const auto post = [port](const std::string& target, const std::string& body) {
    return [port, target, body]() -> std::size_t {
      const auto r = testing::request(port, "POST", target, body);
      if (r.status != 200)
        throw std::runtime_error(target + " answered " + std::to_string(r.status));
      return r.body.size();
    };
  };

  std::printf("\n%d photos\n\n", photos);
  std::printf("| %-44s | %9s | %9s | %8s | %7s | %9s |\n", "step", "first ms", "median ms",
              "loop ms", "peak MB", "reply MB");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str(),
              std::string(9, '-').c_str(), std::string(11, '-').c_str());
  report("GET /api/status (before grouping)", time_it(get("/api/status"), 5));
  if (jobs) {
    report("job: events (GET /api/events/group)", time_it(get("/api/events/group"), 1));
    report("job: duplicates (GET /api/duplicates/detect)",
           time_it(get("/api/duplicates/detect"), 1));
  }
  report("GET /api/status", time_it(get("/api/status"), 9));
  report("GET /api/photos (first page)", time_it(get("/api/photos?offset=0&limit=60"), 9));
  report(
      "GET /api/photos (last page)",
      time_it(get("/api/photos?offset=" + std::to_string(std::max(0, photos - 60)) + "&limit=60"),
              9));
  report("GET /api/photos (a year)", time_it(get("/api/photos?year=2019&limit=60"), 9));
  report("GET /api/library/facets", time_it(get("/api/library/facets"), 9));
  report("GET /api/events", time_it(get("/api/events"), 9));
  report("GET /api/events/1/photos", time_it(get("/api/events/1/photos"), 9));
  report("GET /api/duplicates/groups", time_it(get("/api/duplicates/groups"), 9));
  report("GET /api/duplicates/details", time_it(get("/api/duplicates/details"), 9));
  report("GET /api/people", time_it(get("/api/people"), 9));

  std::mt19937_64 rng(7);
  std::vector<float> query;
  const auto search = [&]() -> std::size_t {
    unit_vector_text(rng, &query);
    auto f =
        asio::co_spawn(loop, search_by_embedding(catalogue, pool, query, 50), asio::use_future);
    return f.get().size();
  };
  report("search (first, matrix read; no text encoding)", time_it(search, 1));
  report("search (after; no text encoding)", time_it(search, 9));
  const std::string plan_body = R"({"output_path": "/tmp/nimbrel-bench-out", "options": {}})";
  if (plan_job)
    report("job: plan (POST /api/plan/generate)",
           time_it(post("/api/plan/generate", plan_body), 1));

  stop = true;
  loop.stop();
  loop_thread.join();
  pool.join();
  sqlite_pool.join();
  quick_pool.join();
  if (!keep) fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  try {
    return nimbrel::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scale: %s\n", e.what());
    return 1;
  }
}
