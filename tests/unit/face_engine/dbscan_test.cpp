// DBSCAN over cosine distance against a plain implementation of its definition that
// looks at every pair, on inputs built to sit on the threshold, with duplicates, one
// huge cluster and nothing but noise, through both integer kernels and several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "face_engine/dbscan.h"

namespace nimbrel {
namespace {

using Matrix = std::vector<double>;

// The definition, pair by pair: neighbours at distance 1 - cos <= eps (a zero vector has
// cosine 0 to everything), core points with at least min_samples points in reach
// (itself included), clusters grown from core points in index order, a border point in
// the cluster of its lowest-numbered core neighbour, noise -1.
std::vector<int> plain_dbscan(const Matrix& data, std::size_t n, std::size_t dim, double eps,
                              int min_samples) {
  std::vector<double> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t k = 0; k < dim; ++k) s += data[i * dim + k] * data[i * dim + k];
    norms[i] = std::sqrt(s);
  }
  std::vector<std::vector<std::size_t>> reach(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      double dot = 0;
      const std::size_t a = std::min(i, j), b = std::max(i, j);
      for (std::size_t k = 0; k < dim; ++k) dot += data[a * dim + k] * data[b * dim + k];
      const double cosine = (norms[a] == 0 || norms[b] == 0) ? 0.0 : dot / (norms[a] * norms[b]);
      if (1.0 - cosine <= eps) reach[i].push_back(j);
    }
  }
  std::vector<char> core(n);
  for (std::size_t i = 0; i < n; ++i)
    core[i] = static_cast<int>(reach[i].size()) + 1 >= min_samples;
  std::vector<int> labels(n, -1);
  int next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!core[i] || labels[i] >= 0) continue;
    std::deque<std::size_t> todo{i};
    labels[i] = next;
    while (!todo.empty()) {
      const std::size_t p = todo.front();
      todo.pop_front();
      for (std::size_t j : reach[p]) {
        if (core[j] && labels[j] < 0) {
          labels[j] = next;
          todo.push_back(j);
        }
      }
    }
    ++next;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (core[i]) continue;
    for (std::size_t j : reach[i]) {  // ascending
      if (core[j]) {
        labels[i] = labels[j];
        break;
      }
    }
  }
  return labels;
}

struct Data {
  std::string name;
  Matrix values;
  std::size_t n = 0, dim = 0;
};

std::vector<double> random_unit(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<double> g;
  std::vector<double> v(dim);
  double s = 0;
  for (auto& x : v) {
    x = g(rng);
    s += x * x;
  }
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

// A unit vector at cosine exactly `c` (up to rounding) from the unit vector `x`.
std::vector<double> at_cosine(std::mt19937_64& rng, const std::vector<double>& x, double c) {
  std::vector<double> w = random_unit(rng, x.size());
  double d = 0;
  for (std::size_t k = 0; k < x.size(); ++k) d += w[k] * x[k];
  double s = 0;
  for (std::size_t k = 0; k < x.size(); ++k) s += (w[k] -= d * x[k]) * w[k];
  std::vector<double> y(x.size());
  for (std::size_t k = 0; k < x.size(); ++k)
    y[k] = c * x[k] + std::sqrt(1 - c * c) * w[k] / std::sqrt(s);
  return y;
}

void push(Data& d, const std::vector<double>& v, double scale = 1.0) {
  for (double x : v) d.values.push_back(x * scale);
  ++d.n;
}

// Points chained to earlier ones at cosines right around 0.5: within 1e-9, within the
// integer filter's error band, and clearly either side, at random lengths.
Data around_threshold(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Data d{"around eps, dim " + std::to_string(dim), {}, 0, dim};
  std::vector<std::vector<double>> units;
  std::uniform_real_distribution<double> u(0, 1);
  const double offsets[] = {1e-12, 1e-9, 1e-6, 1e-4, 0.01, 0.03, 0.1};
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> v;
    if (units.empty() || u(rng) < 0.15) {
      v = random_unit(rng, dim);
    } else {
      const auto& base = units[rng() % units.size()];
      const double off = offsets[rng() % 7] * (u(rng) < 0.5 ? -1 : 1);
      v = at_cosine(rng, base, 0.5 + off);
    }
    units.push_back(v);
    push(d, v, 0.25 + 3 * u(rng));
  }
  return d;
}

Data duplicates(std::size_t dim) {
  std::mt19937_64 rng(11);
  Data d{"duplicates and zeros", {}, 0, dim};
  const auto a = random_unit(rng, dim), b = random_unit(rng, dim);
  for (int i = 0; i < 40; ++i) {
    push(d, i % 3 == 0 ? a : b, 1 + i % 5);
    if (i % 7 == 0) push(d, std::vector<double>(dim, 0.0));
    if (i % 9 == 0) push(d, random_unit(rng, dim));
  }
  push(d, a);  // a lone copy far from the rest still has its twins
  return d;
}

Data huge_cluster(std::size_t n, std::size_t dim) {
  std::mt19937_64 rng(5);
  Data d{"one huge cluster", {}, 0, dim};
  const auto centre = random_unit(rng, dim);
  std::uniform_real_distribution<double> c(0.8, 0.99);
  for (std::size_t i = 0; i < n; ++i) push(d, at_cosine(rng, centre, c(rng)));
  return d;
}

Data all_noise(std::size_t n, std::size_t dim) {
  std::mt19937_64 rng(9);
  Data d{"all noise", {}, 0, dim};
  for (std::size_t i = 0; i < n; ++i) push(d, random_unit(rng, dim));
  return d;
}

void expect_same(const Data& d, double eps, int min_samples) {
  const auto want = plain_dbscan(d.values, d.n, d.dim, eps, min_samples);
  for (const bool portable : {false, true}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(d.name + " eps " + std::to_string(eps) + " min " + std::to_string(min_samples) +
                   (portable ? " portable" : " vector") + " threads " + std::to_string(threads));
      DbscanOptions o;
      o.eps = eps;
      o.min_samples = min_samples;
      o.threads = threads;
      o.portable_kernel = portable;
      const auto got = dbscan_cosine(d.values, d.n, d.dim, o);
      ASSERT_EQ(got.size(), want.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST(Dbscan, ExamplesOfTheDefinition) {
  // Distances 0.4 (one cluster), 0.6 (two noise points) and a chain A-B 0.4, B-C 0.4, A-C 0.8.
  const std::vector<double> a = {1, 0, 0}, b = {0.6, 0.8, 0}, far = {0.4, -std::sqrt(0.84), 0},
                            c = {0.2, 0.6, std::sqrt(0.6)};
  struct Case {
    std::vector<std::vector<double>> points;
    std::vector<int> labels;
  };
  const std::vector<Case> cases = {
      {{a, b}, {0, 0}}, {{a, far}, {-1, -1}}, {{a, b, c}, {0, 0, 0}}, {{a, far, b}, {0, -1, 0}}};
  for (const Case& k : cases) {
    Data d{"example", {}, 0, 3};
    for (const auto& p : k.points) push(d, p);
    EXPECT_EQ(dbscan_cosine(d.values, d.n, d.dim), k.labels);
    expect_same(d, 0.5, 2);
  }
}

TEST(Dbscan, EqualsTheDefinitionOnHardInputs) {
  const std::vector<Data> sets = {around_threshold(2000, 512, 1),
                                  around_threshold(1500, 7, 2),
                                  around_threshold(600, 3, 3),
                                  duplicates(512),
                                  duplicates(5),
                                  huge_cluster(2500, 512),
                                  all_noise(2000, 512)};
  for (const Data& d : sets) expect_same(d, 0.5, 2);
}

TEST(Dbscan, OtherRadiiAndBorderPoints) {
  const Data d = around_threshold(900, 64, 4);
  for (const double eps : {0.3, 0.5, 0.7}) {
    for (const int min_samples : {1, 3, 4}) expect_same(d, eps, min_samples);
  }
}

TEST(Dbscan, RefusesMalformedInput) {
  EXPECT_THROW(dbscan_cosine({1, 2, 3}, 2, 2), std::invalid_argument);
  EXPECT_THROW(dbscan_cosine({1, NAN}, 1, 2), std::invalid_argument);
  EXPECT_TRUE(dbscan_cosine({}, 0, 512).empty());
  EXPECT_EQ(dbscan_cosine({1, 0}, 1, 2), std::vector<int>{-1});
}

}  // namespace
}  // namespace nimbrel
