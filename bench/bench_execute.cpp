// Plan execution in copy mode against cp: 200 files of 4 MB copied into a fresh
// folder by execute_plan and by `cp` of the same files, side by side, alternating
// over several rounds so that both meet the same cache and disk state. Prints each
// round and the median ratio.
//
//   bench_execute [files] [MB per file] [rounds] [work folder]    defaults: 200 4 5 /tmp
#include <unistd.h>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "organizer/execute.h"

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

// With the journal kept in `root`, as the service runs it; the files are not in the
// catalogue, so their MD5s come from the copies themselves.
double time_execute(const Json& plan, const fs::path& root, const fs::path& work) {
  asio::io_context loop;
  asio::thread_pool pool(2), sqlite_pool(1);
  Catalogue catalogue(work / "bench.db", sqlite_pool);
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
  ::sync();
  std::cout << files << " files of " << mb << " MB\n";

  std::vector<double> ours, theirs, ratios;
  for (int r = 0; r < rounds; ++r) {
    Json plan = Json::object();
    const fs::path dest = work / ("plan_" + std::to_string(r));
    for (const auto& e : fs::directory_iterator(src))
      plan[e.path().string()] = (dest / e.path().filename()).string();
    // Alternate who goes first, and let the disk settle before each run.
    double a, b;
    settle();
    if (r % 2 == 0) {
      a = time_execute(plan, dest, work);
      settle();
      b = time_cp(src, work / ("cp_" + std::to_string(r)));
    } else {
      b = time_cp(src, work / ("cp_" + std::to_string(r)));
      settle();
      a = time_execute(plan, dest, work);
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    const double total_mb = static_cast<double>(files) * mb;
    std::cout << "round " << r + 1 << ": execute_plan " << a << " s (" << total_mb / a
              << " MB/s), cp " << b << " s (" << total_mb / b << " MB/s), ratio " << a / b << "\n";
    fs::remove_all(dest);
    fs::remove_all(work / ("cp_" + std::to_string(r)));
    settle();
  }
  std::cout << "median: execute_plan " << median(ours) << " s, cp " << median(theirs)
            << " s, ratio " << median(ratios) << "\n";
  fs::remove_all(work);
}
