// Small pieces several benchmarks share: random embeddings and the process's peak memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::bench {

// A random direction in `dim` dimensions, of length 1 (as stored scene embeddings are).
inline std::vector<float> random_unit(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  double norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when it is not there.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Starts the peak resident memory (VmHWM) again from the memory resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nimbrel::bench
