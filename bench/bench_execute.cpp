// Plan execution in copy mode against cp: 200 files of 4 MB copied into a fresh
// folder by execute_plan and by `cp` of the same files, side by side, alternating
// over several rounds so that all meet the same cache and disk state. execute_plan
// runs twice a round: with the files catalogued by a scan and unchanged since (the
// usual case), and with files the catalogue does not know, whose MD5s come from the
// copies themselves. Prints each round and the median ratios.
//
//   bench_execute [files] [MB per file] [rounds] [work folder]    defaults: 200 4 5 /tmp
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "database/catalogue.h"
#include "transfer/execute.h"
#include "transfer/file_ops.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

class QuietSink : public EventSink {
 public:
  Json last;
  Task<> emit(const Json& event) override {
    last = event;
    co_return;
  }
};

// The files as a scan leaves them in the catalogue: size and MD5 known, and last
// modified an hour before the scan.
void catalogue_files(const fs::path& db, const fs::path& src) {
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  asio::thread_pool sqlite_pool(1);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  catalogue.run_blocking([&](Connection& c) {
    for (const auto& e : fs::directory_iterator(src)) {
      if (::utimensat(AT_FDCWD, e.path().c_str(), hour_ago, 0) != 0)
        throw std::runtime_error("utimensat failed");
      ScannedPhoto photo;
      photo.path = e.path().string();
      photo.filename = e.path().filename().string();
      photo.file_size = static_cast<std::int64_t>(e.file_size());
      photo.file_hash = md5_of_file(e.path());
      insert_photo_on(c, photo);
    }
  });
  sqlite_pool.join();
}

// With the journal kept in `root`, as the service runs it, on the catalogue `db`.
double time_execute(const Json& plan, const fs::path& root, const fs::path& db) {
  asio::io_context loop;
  asio::thread_pool pool(2), sqlite_pool(1);
  Catalogue catalogue(db, sqlite_pool);
  catalogue.init_db();
  QuietSink sink;
  const auto t = Clock::now();
  asio::co_spawn(loop, execute_plan(sink, catalogue, pool, plan, "copy", root.string()),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  loop.run();
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (sink.last["errors"] != 0) throw std::runtime_error("copy errors: " + sink.last.dump());
  return s;
}

double time_cp(const fs::path& src, const fs::path& dest) {
  fs::create_directories(dest);
  const std::string cmd = "cp " + src.string() + "/* " + dest.string() + "/";
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cp failed");
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits until the kernel has written back what earlier runs left dirty, so that no
// run pays for the one before it.
void settle() {
  ::sync();
  for (int i = 0; i < 300; ++i) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long kb = 0, pending = 0;
    std::string unit;
    while (in >> key >> kb) {
      if (key == "Dirty:" || key == "Writeback:") pending += kb;
      std::getline(in, unit);
    }
    if (pending < 64 * 1024) return;
    ::usleep(100000);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 200;
  const int mb = argc > 2 ? std::stoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  const fs::path work = (argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path()) /
                        ("bench-execute-" + std::to_string(getpid()));
  const fs::path src = work / "src";
  fs::create_directories(src);
  std::mt19937_64 rng(7);
  std::vector<char> block(static_cast<std::size_t>(mb) << 20);
  for (int i = 0; i < files; ++i) {
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream(src / ("IMG_" + std::to_string(i) + ".jpg"), std::ios::binary)
        .write(block.data(), block.size());
  }
  const fs::path known = work / "catalogued.db", unknown = work / "empty.db";
  catalogue_files(known, src);
  ::sync();
  std::cout << files << " files of " << mb << " MB\n";

  std::vector<double> ours, plain, theirs, ratios, plain_ratios;
  for (int r = 0; r < rounds; ++r) {
    Json plan = Json::object(), plain_plan = Json::object();
    const fs::path dest = work / ("plan_" + std::to_string(r));
    const fs::path plain_dest = work / ("plain_" + std::to_string(r));
    for (const auto& e : fs::directory_iterator(src)) {
      plan[e.path().string()] = (dest / e.path().filename()).string();
      plain_plan[e.path().string()] = (plain_dest / e.path().filename()).string();
    }
    // Alternate who goes first, and let the disk settle before each run.
    double a = 0, p = 0, b = 0;
    const auto run_ours = [&] {
      settle();
      a = time_execute(plan, dest, known);
    };
    const auto run_plain = [&] {
      settle();
      p = time_execute(plain_plan, plain_dest, unknown);
    };
    const auto run_cp = [&] {
      settle();
      b = time_cp(src, work / ("cp_" + std::to_string(r)));
    };
    if (r % 2 == 0) {
      run_ours();
      run_plain();
      run_cp();
    } else {
      run_cp();
      run_plain();
      run_ours();
    }
    ours.push_back(a);
    plain.push_back(p);
    theirs.push_back(b);
    ratios.push_back(a / b);
    plain_ratios.push_back(p / b);
    const double total_mb = static_cast<double>(files) * mb;
    std::cout << "round " << r + 1 << ": execute_plan catalogued " << a << " s (" << total_mb / a
              << " MB/s), not catalogued " << p << " s (" << total_mb / p << " MB/s), cp " << b
              << " s (" << total_mb / b << " MB/s), ratios " << a / b << " and " << p / b << "\n";
    fs::remove_all(dest);
    fs::remove_all(plain_dest);
    fs::remove_all(work / ("cp_" + std::to_string(r)));
    settle();
  }
  std::cout << "median: execute_plan catalogued " << median(ours) << " s (ratio " << median(ratios)
            << "), not catalogued " << median(plain) << " s (ratio " << median(plain_ratios)
            << "), cp " << median(theirs) << " s\n";
  fs::remove_all(work);
}
