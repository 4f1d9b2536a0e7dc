// Plan generation on a large library: 100,000 catalogued photos with small files on
// disk, dates over ten years, GPS positions on half of them and faces on a fifth,
// grouped into events. Reports the wall time of a run (catalogue read, existence
// tests, placement, people export, summaries), the longest stretch the loop is held,
// and the process's peak memory.
//
//   bench_plan [photos] [work folder]      defaults: 100000, a fresh folder in /tmp
#include <sys/resource.h>
#include <unistd.h>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "common/json_text.h"
#include "database/catalogue.h"
#include "plan/plan.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

// Counts all threads of the process, so it can grow faster than wall time while the pool works.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in kilobytes. It is a high-water mark for the whole process, so a later
  // run never shows a lower peak than an earlier one.
  return u.ru_maxrss / 1024;
}

long current_rss_mb() {
  std::ifstream in("/proc/self/statm");
  // The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes make 100
  // MB.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Wakes every millisecond on the loop; how late it wakes is how long the loop was held
// (the stretches between events below include the pool's work, during which the loop
// is free).
Task<> probe(const bool& stop, double& longest) {
  // A plain bool is enough because the loop runs on one thread, and the handler that sets the flag
  // runs there too.
  while (!stop) {
    const auto asked = Clock::now();
    co_await sleep_for(std::chrono::milliseconds(1));
    longest = std::max(longest, seconds_since(asked) - 0.001);
  }
}

// Times the stretches between events, the pool's work between them included.
class TimingSink : public EventSink {
 public:
  Clock::time_point last = Clock::now();
  double longest = 0;
  Json done;
  Task<> emit(const Json& event) override {
    longest = std::max(longest, seconds_since(last));
    if (event["status"] == "done") done = event;
    std::cout << "  event " << event["status"].get<std::string>() << " after "
              << seconds_since(start) << " s (cpu " << cpu_seconds() - cpu_start << " s)\n";
    // Posting to its own executor puts this coroutine behind the handlers already queued, so the
    // probe gets a turn. The clock restarts after that, which keeps the printing and the wait out
    // of the next stretch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    last = Clock::now();
  }
  Clock::time_point start = Clock::now();
  double cpu_start = cpu_seconds();
};

// The fixed generator seed gives the same draws in each run. Events and people go in before the
// photos because the photo and face rows refer to them by ids counted from 1, which relies on an
// empty catalogue.
void seed(Catalogue& catalogue, const fs::path& library, int photos) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> day(0, 3652), hour(0, 23), coin(0, 9);
  std::uniform_real_distribution<double> lat(-50, 60), lon(-120, 150), quality(0, 80);
  const int events = photos / 30;
  catalogue.run_blocking([&](Connection& c) {
    const char* categories[] = {"beach", "party", "mountain", "screenshot",
                                "city",  "food",  "document", "wedding"};
    for (int e = 0; e < events; ++e) {
      c.execute(
          "INSERT INTO events (name, category, start_date, photo_count) VALUES (?, ?, ?, ?)",
          {"Event " + std::to_string(e), categories[e % 8], "2015-01-01T00:00:00", 2 + e % 40});
    }
    for (int p = 0; p < 40; ++p)
      c.execute("INSERT INTO people (name) VALUES (?)", {"Person " + std::to_string(p)});
    for (int i = 0; i < photos; ++i) {
      const std::string dirname = "d" + std::to_string(i / 1000);
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      const fs::path path = library / dirname / name;
      if (i % 1000 == 0) fs::create_directories(path.parent_path());
      // One byte, matching the file_size of 1 stored below; the file has to exist for the plan's
      // existence tests.
      std::ofstream(path) << "x";
      const int d = day(rng);
      char date[32];
      // Builds a valid date without a calendar: months stay within 1 to 12 and days within 1 to
      // 28. For d = 800 the year is 2015 + 2, the month 1 + 68 / 31 = 3 and the day 1 + 16, giving
      // 2017-03-17.
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:00:00", 2015 + d / 366,
                    1 + (d % 366) / 31, 1 + d % 28, hour(rng));
      const bool gps = i % 2 == 0;
      const bool dup = coin(rng) == 0;
      // One photo in 50 has no date and one in seven no event. Group numbers repeat every 997
      // photos, so photos 1 and 998 share group 1 if the draw marks both as duplicates.
      c.execute(
          "INSERT INTO photos (path, filename, file_size, taken_at, gps_lat, gps_lon, "
          "quality_score, event_id, "
          "duplicate_group, is_best_in_group) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?)",
          {path.string(), name, i % 50 == 0 ? Json(nullptr) : Json(date),
           gps ? Json(lat(rng)) : Json(nullptr), gps ? Json(lon(rng)) : Json(nullptr), quality(rng),
           i % 7 == 0 ? Json(nullptr) : Json(1 + i % events), dup ? Json(i % 997) : Json(nullptr),
           dup && i % 2 ? 1 : 0});
      if (i % 5 == 0) {
        // Taken before the face inserts, which change the last row id.
        const auto id = c.last_insert_rowid();
        const auto face = [&c, id](std::int64_t person) {
          c.execute("INSERT INTO faces (photo_id, person_id, confidence) VALUES (?, ?, 0.9)",
                    {id, person});
          c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, '[0.1]')",
                    {c.last_insert_rowid()});
        };
        // Photo 15 gets persons 16 and 6. The two formulas can also meet: photo 60 gets person 21
        // twice.
        face(1 + i % 40);
        if (i % 15 == 0) face(1 + (i / 3) % 40);
      }
    }
  });
}

// Each run has its own loop, sink and workers, so times and holds start from zero, while the
// catalogue and the process's memory carry over.
void run(Catalogue& catalogue, const std::string& label, const Json& options) {
  asio::io_context loop;
  TimingSink sink;
  const auto t = Clock::now();
  std::exception_ptr failure;
  asio::thread_pool workers(2);
  bool finished = false;
  double held = 0;
  asio::co_spawn(loop, probe(finished, held), asio::detached);
  asio::co_spawn(loop, generate_plan(sink, catalogue, workers, "/out", options),
                 [&](std::exception_ptr e) {
                   failure = e;
                   // Set on failure as well: the probe keeps the loop supplied with work until it
                   // sees this flag, and loop.run() would not return without it.
                   finished = true;
                 });
  loop.run();
  // The exception is carried out of the handler and thrown again here, once both coroutines have
  // ended and no longer refer to these locals.
  if (failure) std::rethrow_exception(failure);
  const double wall = seconds_since(t);
  // Turning the final event into text is timed apart from the wall time above.
  const auto t_text = Clock::now();
  const std::size_t bytes = json_dumps(sink.done).size();
  std::cout << label << ": " << wall << " s for " << sink.done["total"]
            << " entries; loop held at most " << held * 1000 << " ms (longest between events "
            << sink.longest << " s); done event " << bytes / (1024 * 1024) << " MB of text in "
            << seconds_since(t_text) << " s; rss now " << current_rss_mb() << " MB, peak "
            << peak_rss_mb() << " MB\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 100000;
  fs::path work = argc > 2 ? fs::path(argv[2])
                           : fs::temp_directory_path() / ("bench-plan-" + std::to_string(getpid()));
  fs::create_directories(work);
  // Declared outside the block below so that the catalogue using it is destroyed before the pool
  // is joined.
  asio::thread_pool sqlite_pool(1);
  {
    Catalogue catalogue(work / "catalogue.db", sqlite_pool);
    // The library folder is the sign of an earlier seeding. When a given work folder already has
    // one, its catalogue is used as it stands and the photo count has no effect.
    if (!fs::exists(work / "library")) {
      catalogue.init_db();
      const auto t = Clock::now();
      seed(catalogue, work / "library", photos);
      std::cout << "seeded " << photos << " photos in " << seconds_since(t) << " s\n";
    }
    std::cout << "rss before planning " << current_rss_mb() << " MB (peak " << peak_rss_mb()
              << " MB)\n";
    run(catalogue, "defaults", nullptr);
    run(catalogue, "defaults, again", nullptr);
    run(catalogue, "batch names, seasons, blur 30",
        {{"batch_rename", true}, {"season_folders", true}, {"blur_threshold", 30}});
    // Placed last, so the memory the geocoder takes does not show in the figures of the runs
    // before it.
    run(catalogue, "named locations (geocoder load included)", {{"named_locations", true}});
  }
  sqlite_pool.join();
  // A folder named on the command line is kept for the next run; only the temporary one is
  // removed.
  if (argc <= 2) fs::remove_all(work);
}
