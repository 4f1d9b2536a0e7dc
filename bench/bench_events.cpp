// Event grouping on a large generated catalogue, timed end to end with peak memory.
//
//   bench_events [photos=100000] [work-dir] [rounds=2]
//
// The catalogue is a real SQLite file: photos taken in outings over ten years (a few
// minutes apart within an outing), about 3% without a date, a position on half the
// outings (three in five of those around home, the rest anywhere in Europe), scene
// scores on nine photos in ten. The job runs as a stream would run it, on a loop with
// a worker pool and the catalogue's own pool; the sink does not pause between events,
// so the figures are the job's own work. Each round runs the plain grouping and then
// the grouping with trips (home inferred, trips named by the offline geocoder).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/datetime.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "event_engine/grouping_job.h"
#include "places/geocoder.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SCENE_KEYS[] = {
    "beach",      "mountain", "city",  "food",      "birthday",  "wedding",    "family",
    "sport",      "travel",   "night", "nature",    "pets",      "portrait",   "screenshot",
    "document",   "car",      "baby",  "halloween", "christmas", "graduation", "concert",
    "playground", "snow",     "pool",  "school",    "new_year",  "easter",
};
constexpr int SCENES = sizeof(SCENE_KEYS) / sizeof(SCENE_KEYS[0]);

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Processor time of the whole process (all threads), which a busy machine disturbs
// less than wall time.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scores as the analysis stores them: 27 probabilities summing to about 1, four decimals.
std::string scene_scores(std::mt19937_64& rng, int main_scene) {
  std::gamma_distribution<double> noise(0.3, 1.0);
  double raw[SCENES], sum = 0;
  for (int i = 0; i < SCENES; ++i) sum += raw[i] = noise(rng) + (i == main_scene ? 6.0 : 0.0);
  Json scores = Json::object();
  for (int i = 0; i < SCENES; ++i) scores[SCENE_KEYS[i]] = round_to(raw[i] / sum, 4);
  return json_dumps(scores);
}

void generate(Catalogue& catalogue, int count) {
  std::mt19937_64 rng(20240517);
  const std::int64_t first_day = days_from_civil(2014, 1, 1);
  const std::int64_t span_seconds = (days_from_civil(2024, 1, 1) - first_day) * 86400;
  std::uniform_int_distribution<std::int64_t> outing_start(0, span_seconds);
  std::uniform_int_distribution<int> outing_size(5, 60), step_seconds(20, 1800),
      scene(0, SCENES - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0), lat(35.0, 60.0), lon(-10.0, 30.0),
      jitter(-0.005, 0.005);

  catalogue.run_blocking([&](Connection& c) {
    int made = 0;
    while (made < count) {
      std::int64_t t = outing_start(rng);
      const int size = outing_size(rng);
      const int main_scene = scene(rng);
      const bool located = unit(rng) < 0.5;
      const bool at_home = unit(rng) < 0.6;
      const double base_lat = at_home ? 45.815 : lat(rng), base_lon = at_home ? 15.982 : lon(rng);
      for (int k = 0; k < size && made < count; ++k, ++made) {
        t += step_seconds(rng);
        Json taken = nullptr;
        if (unit(rng) >= 0.03) {
          DateTime dt = civil_from_days(first_day + t / 86400);
          dt.hour = static_cast<int>(t % 86400 / 3600);
          dt.minute = static_cast<int>(t % 3600 / 60);
          dt.second = static_cast<int>(t % 60);
          taken = format_datetime(dt, "%Y-%m-%dT%H:%M:%S");
        }
        const std::string path =
            "/library/" + std::to_string(made / 1000) + "/IMG_" + std::to_string(made) + ".jpg";
        c.execute(
            "INSERT INTO photos (path, filename, taken_at, gps_lat, gps_lon, clip_labels) VALUES "
            "(?, ?, ?, ?, ?, ?)",
            {path, "IMG_" + std::to_string(made) + ".jpg", taken,
             located ? Json(base_lat + jitter(rng)) : Json(nullptr),
             located ? Json(base_lon + jitter(rng)) : Json(nullptr),
             unit(rng) < 0.9 ? Json(scene_scores(rng, unit(rng) < 0.8 ? main_scene : scene(rng)))
                             : Json(nullptr)});
      }
    }
  });
}

// Notes when each event arrives, to split the run into its phases.
class TimingSink : public EventSink {
 public:
  Task<> emit(const Json& event) override {
    stamps.emplace_back(event.at("status").get<std::string>(), Clock::now());
    last = event;
    co_return;
  }
  std::vector<std::pair<std::string, Clock::time_point>> stamps;
  Json last;
};

// Runs the grouping once and reports it; returns its wall time.
double group(Catalogue& catalogue, asio::thread_pool& workers, bool trips) {
  GroupingOptions options;
  options.trips = trips;
  if (trips) options.name_place = [](double lat, double lon) { return get_city_name(lat, lon); };
  asio::io_context loop;
  TimingSink sink;
  std::exception_ptr failure;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  asio::co_spawn(loop, run_event_grouping(sink, catalogue, workers, options),
                 [&](std::exception_ptr e) { failure = e; });
  loop.run();
  const double total = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  if (failure) std::rethrow_exception(failure);

  std::printf("grouping, trips %s: %.3f s end to end (%.3f s processor), %s events over %s photos",
              trips ? "on " : "off", total, cpu,
              sink.last.value("events_created", Json(0)).dump().c_str(),
              sink.last.value("total_photos", Json(0)).dump().c_str());
  if (trips) std::printf(", %s trips", sink.last.value("trips", Json(0)).dump().c_str());
  std::printf("\n");
  for (std::size_t i = 1; i < sink.stamps.size(); ++i) {
    std::printf(
        "  %-10s -> %-10s %.3f s\n", sink.stamps[i - 1].first.c_str(), sink.stamps[i].first.c_str(),
        std::chrono::duration<double>(sink.stamps[i].second - sink.stamps[i - 1].second).count());
  }
  return total;
}

int run(int count, const std::filesystem::path& work_dir, int rounds) {
  std::filesystem::create_directories(work_dir);
  const auto db_path = work_dir / "bench_events.db";
  std::filesystem::remove(db_path);

  asio::thread_pool sqlite_pool(2), workers(2);
  Catalogue catalogue(db_path, sqlite_pool);
  catalogue.init_db();
  auto start = Clock::now();
  generate(catalogue, count);
  std::printf("generated %d photos in %.2f s (%.1f MB file)\n", count, seconds_since(start),
              std::filesystem::file_size(db_path) / 1e6);
  const long rss_before = peak_rss_kb();

  // Alternating, so that a busy spell of the machine falls on both alike.
  std::vector<double> off, on;
  for (int r = 0; r < rounds; ++r) {
    off.push_back(group(catalogue, workers, false));
    on.push_back(group(catalogue, workers, true));
  }
  std::sort(off.begin(), off.end());
  std::sort(on.begin(), on.end());
  std::printf("median: trips off %.3f s, trips on %.3f s (%.2fx)\n", off[off.size() / 2],
              on[on.size() / 2], on[on.size() / 2] / off[off.size() / 2]);
  std::printf("peak RSS: %.1f MB (%.1f MB before the jobs)\n", peak_rss_kb() / 1024.0,
              rss_before / 1024.0);
  sqlite_pool.join();
  workers.join();
  std::filesystem::remove(db_path);
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 100000;
  // A folder given by the user keeps everything but the benchmark's own file.
  const bool own_dir = argc <= 2;
  const std::filesystem::path dir = own_dir
                                        ? std::filesystem::temp_directory_path() /
                                              ("nimbrel_bench_events_" + std::to_string(::getpid()))
                                        : std::filesystem::path(argv[2]);
  try {
    const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 2;
    const int rc = nimbrel::run(count, dir, rounds);
    if (own_dir) std::filesystem::remove_all(dir);
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_events: %s\n", e.what());
    return 1;
  }
}
