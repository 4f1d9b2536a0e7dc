// Generated face embeddings with the structure of a photo library's faces, for the face
// benchmarks: a few thousand people with several faces each (within-person cosine mostly
// 0.5-0.75), a common direction all faces share a little, and a fifth of faces that belong
// to nobody. n rows of DIM values, unit length, shuffled.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace nimbrel::bench {

inline constexpr std::size_t DIM = 512;

inline void normalise(double* v) {
  double s = 0;
  for (std::size_t k = 0; k < DIM; ++k) s += v[k] * v[k];
  s = std::sqrt(s);
  for (std::size_t k = 0; k < DIM; ++k) v[k] /= s;
}

inline std::vector<double> library_faces(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0, 1);
  std::poisson_distribution<int> extra(4);
  std::vector<double> data(n * DIM);
  std::vector<double> common(DIM), centre(DIM);
  for (auto& x : common) x = g(rng);
  normalise(common.data());
  std::size_t i = 0;
  while (i < n) {
    if (u(rng) < 0.2 / (0.2 + 0.8 / 5.0)) {  // about a fifth of faces are strangers
      double* v = data.data() + i * DIM;
      for (std::size_t k = 0; k < DIM; ++k)
        v[k] = 0.25 * common[k] + g(rng) / std::sqrt(double(DIM));
      normalise(v);
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < DIM; ++k)
      centre[k] = 0.25 * common[k] + g(rng) / std::sqrt(double(DIM));
    normalise(centre.data());
    const double spread = 0.6 + 0.45 * u(rng);
    const int faces = 2 + extra(rng);
    for (int f = 0; f < faces && i < n; ++f, ++i) {
      double* v = data.data() + i * DIM;
      for (std::size_t k = 0; k < DIM; ++k)
        v[k] = centre[k] + spread * g(rng) / std::sqrt(double(DIM));
      normalise(v);
    }
  }
  // Faces of one person are spread over the library, not stored side by side.
  for (std::size_t a = n - 1; a > 0; --a) {
    const std::size_t b = rng() % (a + 1);
    if (a != b)
      std::swap_ranges(data.begin() + a * DIM, data.begin() + (a + 1) * DIM,
                       data.begin() + b * DIM);
  }
  return data;
}

}  // namespace nimbrel::bench
