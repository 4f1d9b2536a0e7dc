// make_thumb cost per file without the service, for tuning. The figure that counts
// comes from thumb_bench.py through the real route.
//
// Usage: bench_thumb_make FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "imaging/image_io.h"

int main(int argc, char** argv) {
  std::vector<double> ms;
  for (int i = 1; i < argc; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    nimbrel::make_thumb(argv[i], 300);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("{\"files\": %zu, \"mean_ms\": %.2f, \"median_ms\": %.2f}\n", ms.size(),
              ms.empty() ? 0.0 : sum / ms.size(), ms.empty() ? 0.0 : ms[ms.size() / 2]);
}
