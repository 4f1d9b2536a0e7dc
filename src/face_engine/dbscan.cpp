#include "face_engine/dbscan.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace nimbrel {

namespace {

constexpr std::size_t ROWS = 8;             // rows of a tile
constexpr std::size_t COLS = 32;            // columns of a tile: two 16-lane registers
constexpr std::size_t PANEL = COLS / ROWS;  // row tiles per work item (one column block tall)
// Slack on both sides of the threshold for the rounding of the filter's own float
// arithmetic (~1e-6 at most); pairs inside it are always computed exactly.
constexpr float MARGIN = 1e-5f;

// The vectors rounded to 8-bit integers, with what the filter needs to bound its error.
//
// For a unit vector u with scale s (127 / max |u_i|), q = round(u * s) and |u_i - q_i / s|
// <= e = 0.5 / s, so for two vectors
//   |u.v - q.p / (s t)| <= |q/s|_1 e' + |p/t|_1 e + dim e e'.
struct Quantised {
  std::size_t n = 0, n_padded = 0, dim = 0, kdim = 0;
  std::vector<std::int8_t> rows;    // n_padded x kdim, row after row
  std::vector<std::uint8_t> cols;   // per block of COLS columns: kdim/4 x COLS x 4, value q + 128
  std::vector<std::int16_t> pairs;  // AVX-512BW only, per block: kdim/2 x COLS x 2, value q
  std::vector<std::int32_t> shift;  // 128 * sum(q): what the +128 of the columns adds
  std::vector<float> inv_scale;     // 1 / s
  std::vector<float> l1;            // |q / s|_1
  std::vector<float> err;           // e
  std::vector<float> l1_dim_err;    // |q / s|_1 + dim e
};

Quantised quantise(const std::vector<double>& data, const std::vector<double>& norms, std::size_t n,
                   std::size_t dim, bool with_pairs) {
  Quantised q;
  q.n = n;
  q.dim = dim;
  q.n_padded = (n + COLS - 1) / COLS * COLS;
  q.kdim = (dim + 3) / 4 * 4;
  q.rows.assign(q.n_padded * q.kdim, 0);
  q.cols.assign(q.n_padded * q.kdim, 128);
  if (with_pairs) q.pairs.assign(q.n_padded * q.kdim, 0);
  q.shift.assign(q.n_padded, 0);
  q.inv_scale.assign(q.n_padded, 0.0f);
  q.l1.assign(q.n_padded, 0.0f);
  q.err.assign(q.n_padded, 0.0f);
  q.l1_dim_err.assign(q.n_padded, 0.0f);
  std::vector<double> unit(dim);
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = data.data() + i * dim;
    double peak = 0;
    for (std::size_t k = 0; k < dim; ++k) {
      unit[k] = norms[i] > 0 ? x[k] / norms[i] : 0.0;
      peak = std::max(peak, std::abs(unit[k]));
    }
    if (peak == 0) continue;  // a zero vector: all zeros, no error
    const double scale = 127.0 / peak;
    std::int32_t sum = 0;
    double l1 = 0;
    std::int8_t* row = q.rows.data() + i * q.kdim;
    std::uint8_t* block = q.cols.data() + (i / COLS) * COLS * q.kdim;
    const std::size_t lane = i % COLS;
    for (std::size_t k = 0; k < dim; ++k) {
      const auto v = static_cast<int>(std::lround(unit[k] * scale));
      row[k] = static_cast<std::int8_t>(v);
      block[(k / 4) * COLS * 4 + lane * 4 + k % 4] = static_cast<std::uint8_t>(v + 128);
      if (with_pairs)
        q.pairs[(i / COLS) * COLS * q.kdim + (k / 2) * COLS * 2 + lane * 2 + k % 2] =
            static_cast<std::int16_t>(v);
      sum += v;
      l1 += std::abs(v);
    }
    q.shift[i] = 128 * sum;
    q.inv_scale[i] = static_cast<float>(1.0 / scale);
    // Rounded up a little so that the float bound stays a bound.
    q.l1[i] = static_cast<float>(l1 / scale * (1 + 1e-6));
    q.err[i] = static_cast<float>(0.5 / scale * (1 + 1e-6));
    q.l1_dim_err[i] = q.l1[i] + static_cast<float>(dim) * q.err[i];
  }
  return q;
}

// For one tile: which pairs may be neighbours (`maybe`) and which certainly are (`sure`),
// one bit per column, one word per row.
struct TileMasks {
  std::uint32_t maybe[ROWS];
  std::uint32_t sure[ROWS];
};

void tile_portable(const Quantised& q, std::size_t row0, std::size_t col0, float threshold,
                   TileMasks& out) {
  std::int32_t acc[ROWS][COLS] = {};
  const std::int8_t* rows = q.rows.data() + row0 * q.kdim;
  const std::uint8_t* cols = q.cols.data() + col0 * q.kdim;
  for (std::size_t k4 = 0; k4 < q.kdim / 4; ++k4) {
    const std::uint8_t* c = cols + k4 * COLS * 4;
    for (std::size_t r = 0; r < ROWS; ++r) {
      const std::int8_t* a = rows + r * q.kdim + 4 * k4;
      for (std::size_t j = 0; j < COLS; ++j) {
        acc[r][j] +=
            c[4 * j] * a[0] + c[4 * j + 1] * a[1] + c[4 * j + 2] * a[2] + c[4 * j + 3] * a[3];
      }
    }
  }
  for (std::size_t r = 0; r < ROWS; ++r) {
    const std::size_t i = row0 + r;
    out.maybe[r] = out.sure[r] = 0;
    for (std::size_t j = 0; j < COLS; ++j) {
      const std::size_t c = col0 + j;
      const float approx =
          static_cast<float>(acc[r][j] - q.shift[i]) * q.inv_scale[i] * q.inv_scale[c];
      const float bound = q.err[c] * q.l1_dim_err[i] + q.err[i] * q.l1[c];
      if (approx + bound >= threshold - MARGIN) out.maybe[r] |= 1u << j;
      if (approx - bound >= threshold + MARGIN) out.sure[r] |= 1u << j;
    }
  }
}

// Both AVX-512 kernels end alike: exact integer sums of a tile, already free of any
// offset, turned into the "maybe" and "sure" masks.
__attribute__((target("avx512f"))) inline void classify_tile(const Quantised& q, std::size_t row0,
                                                             std::size_t col0, float threshold,
                                                             const __m512i (&acc)[ROWS][2],
                                                             TileMasks& out) {
  const __m512 low = _mm512_set1_ps(threshold - MARGIN), high = _mm512_set1_ps(threshold + MARGIN);
  for (std::size_t r = 0; r < ROWS; ++r) {
    const std::size_t i = row0 + r;
    const __m512 inv_i = _mm512_set1_ps(q.inv_scale[i]);
    const __m512 l1d_i = _mm512_set1_ps(q.l1_dim_err[i]);
    const __m512 err_i = _mm512_set1_ps(q.err[i]);
    std::uint32_t maybe = 0, sure = 0;
    for (int h = 0; h < 2; ++h) {
      const std::size_t c = col0 + 16 * h;
      const __m512 inv_c = _mm512_loadu_ps(q.inv_scale.data() + c);
      const __m512 err_c = _mm512_loadu_ps(q.err.data() + c);
      const __m512 l1_c = _mm512_loadu_ps(q.l1.data() + c);
      const __m512 approx =
          _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, acc[r][h]), inv_i), inv_c);
      const __m512 bound = _mm512_add_ps(_mm512_mul_ps(err_c, l1d_i), _mm512_mul_ps(err_i, l1_c));
      const __mmask16 m = _mm512_cmp_ps_mask(_mm512_add_ps(approx, bound), low, _CMP_GE_OQ);
      const __mmask16 s = _mm512_cmp_ps_mask(_mm512_sub_ps(approx, bound), high, _CMP_GE_OQ);
      maybe |= static_cast<std::uint32_t>(m) << (16 * h);
      sure |= static_cast<std::uint32_t>(s) << (16 * h);
    }
    out.maybe[r] = maybe;
    out.sure[r] = sure;
  }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void tile_vnni(
    const Quantised& q, std::size_t row0, std::size_t col0, float threshold, TileMasks& out) {
  __m512i acc[ROWS][2];
  for (auto& a : acc) a[0] = a[1] = _mm512_setzero_si512();
  const std::int8_t* rows = q.rows.data() + row0 * q.kdim;
  const std::uint8_t* cols = q.cols.data() + col0 * q.kdim;
  for (std::size_t k4 = 0; k4 < q.kdim / 4; ++k4) {
    const __m512i c0 = _mm512_loadu_si512(cols + k4 * COLS * 4);
    const __m512i c1 = _mm512_loadu_si512(cols + k4 * COLS * 4 + 64);
    for (std::size_t r = 0; r < ROWS; ++r) {
      std::int32_t four;
      std::memcpy(&four, rows + r * q.kdim + 4 * k4, 4);
      const __m512i b = _mm512_set1_epi32(four);
      acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], c0, b);
      acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], c1, b);
    }
  }
  // VNNI multiplies unsigned columns: take off the offset that made them unsigned.
  for (std::size_t r = 0; r < ROWS; ++r) {
    const __m512i shift = _mm512_set1_epi32(q.shift[row0 + r]);
    acc[r][0] = _mm512_sub_epi32(acc[r][0], shift);
    acc[r][1] = _mm512_sub_epi32(acc[r][1], shift);
  }
  classify_tile(q, row0, col0, threshold, acc, out);
}

// Without VNNI (Skylake-X): 16-bit products summed in pairs by vpmaddwd, which cannot
// saturate for values within +-127, so the sums are the same exact integers.
__attribute__((target("avx512f,avx512bw"))) void tile_bw(const Quantised& q, std::size_t row0,
                                                         std::size_t col0, float threshold,
                                                         TileMasks& out) {
  __m512i acc[ROWS][2];
  for (auto& a : acc) a[0] = a[1] = _mm512_setzero_si512();
  const std::int8_t* rows = q.rows.data() + row0 * q.kdim;
  const std::int16_t* cols = q.pairs.data() + col0 * q.kdim;
  for (std::size_t k2 = 0; k2 < q.kdim / 2; ++k2) {
    const __m512i c0 = _mm512_loadu_si512(cols + k2 * COLS * 2);
    const __m512i c1 = _mm512_loadu_si512(cols + k2 * COLS * 2 + 32);
    for (std::size_t r = 0; r < ROWS; ++r) {
      const std::int8_t* a = rows + r * q.kdim + 2 * k2;
      const auto two = static_cast<std::int32_t>(
          static_cast<std::uint16_t>(a[0]) |
          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(a[1])) << 16));
      const __m512i b = _mm512_set1_epi32(two);
      acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(c0, b));
      acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(c1, b));
    }
  }
  classify_tile(q, row0, col0, threshold, acc, out);
}

bool has_avx512bw() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

bool has_vnni() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return yes;
}

// Union-find with path halving; the smaller index becomes the root, so that a component's
// root is its lowest point among those joined so far.
struct UnionFind {
  std::vector<std::int32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::int32_t find(std::int32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void unite(std::int32_t a, std::int32_t b) {
    a = find(a), b = find(b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent[a] = b;
  }
};

// Everything one scanning thread learns; merged when all threads are done.
struct ThreadState {
  UnionFind links;
  std::vector<std::int32_t> count;   // neighbours seen, other than the point, capped
  std::vector<std::int32_t> border;  // lowest core neighbour of a non-core point, or -1
  explicit ThreadState(std::size_t n) : links(n), count(n, 0), border(n, -1) {}
};

class Scan {
 public:
  Scan(const std::vector<double>& data, std::size_t n, std::size_t dim,
       const DbscanOptions& options)
      : data_(data), n_(n), dim_(dim), options_(options) {
    norms_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0;
      const double* x = data.data() + i * dim;
      for (std::size_t k = 0; k < dim; ++k) s += x[k] * x[k];
      norms_[i] = std::sqrt(s);
    }
    vnni_ = !options.portable_kernel && has_vnni();
    bw_ = !options.portable_kernel && !vnni_ && has_avx512bw();
    q_ = quantise(data, norms_, n, dim, bw_);
    threshold_ = static_cast<float>(1.0 - options.eps);
    cap_ = std::max(0, options.min_samples - 1);
  }

  std::vector<int> run() {
    // Pass 1 counts neighbours (up to what makes a core point); when two points are
    // enough, every neighbouring pair is a pair of core points and is joined right away.
    const bool join_now = cap_ <= 1;
    std::vector<ThreadState> states = scan(join_now ? Mode::join_all : Mode::count, {});
    std::vector<std::int32_t> count(n_, 0);
    for (const auto& s : states)
      for (std::size_t i = 0; i < n_; ++i) count[i] = std::min(cap_, count[i] + s.count[i]);
    std::vector<char> core(n_);
    for (std::size_t i = 0; i < n_; ++i) core[i] = count[i] >= cap_;
    if (!join_now) states = scan(Mode::join_core, core);

    UnionFind links(n_);
    std::vector<std::int32_t> border(n_, -1);
    for (auto& s : states) {
      for (std::size_t i = 0; i < n_; ++i) {
        const auto root = s.links.find(static_cast<std::int32_t>(i));
        if (root != static_cast<std::int32_t>(i)) links.unite(static_cast<std::int32_t>(i), root);
        if (s.border[i] >= 0 && (border[i] < 0 || s.border[i] < border[i])) border[i] = s.border[i];
      }
    }
    std::vector<int> labels(n_, -1), label_of_root(n_, -1);
    int next = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!core[i]) continue;
      const auto root = links.find(static_cast<std::int32_t>(i));
      if (label_of_root[root] < 0) label_of_root[root] = next++;
      labels[i] = label_of_root[root];
    }
    for (std::size_t i = 0; i < n_; ++i)
      if (!core[i] && border[i] >= 0) labels[i] = labels[border[i]];
    return labels;
  }

 private:
  enum class Mode { count, join_all, join_core };

  bool neighbours(std::size_t i, std::size_t j) const {
    const double* x = data_.data() + i * dim_;
    const double* y = data_.data() + j * dim_;
    double dot = 0;
    for (std::size_t k = 0; k < dim_; ++k) dot += x[k] * y[k];
    const double cosine = (norms_[i] == 0 || norms_[j] == 0) ? 0.0 : dot / (norms_[i] * norms_[j]);
    return 1.0 - cosine <= options_.eps;
  }

  std::vector<ThreadState> scan(Mode mode, const std::vector<char>& core) {
    unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
    const std::size_t panels = q_.n_padded / COLS;
    threads = static_cast<unsigned>(
        std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, panels)));
    std::vector<ThreadState> states;
    states.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) states.emplace_back(n_);
    std::atomic<std::size_t> next{0};
    const auto work = [&](ThreadState& s) {
      for (std::size_t p; (p = next.fetch_add(1)) < panels;) scan_panel(p, mode, core, s);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, std::ref(states[t]));
    work(states[0]);
    for (auto& t : pool) t.join();
    return states;
  }

  // Whether the pair (i, j) can still change what this thread knows.
  bool matters(Mode mode, const std::vector<char>& core, ThreadState& s, std::int32_t i,
               std::int32_t j) const {
    switch (mode) {
      case Mode::count:
        return s.count[i] < cap_ || s.count[j] < cap_;
      case Mode::join_all:
        return s.count[i] < cap_ || s.count[j] < cap_ || s.links.find(i) != s.links.find(j);
      case Mode::join_core:
        if (core[i] && core[j]) return s.links.find(i) != s.links.find(j);
        if (core[i]) return s.border[j] < 0 || i < s.border[j];
        if (core[j]) return s.border[i] < 0 || j < s.border[i];
        return false;
    }
    return true;
  }

  void record(Mode mode, const std::vector<char>& core, ThreadState& s, std::int32_t i,
              std::int32_t j) const {
    if (mode != Mode::join_core) {
      s.count[i] = std::min(cap_, s.count[i] + 1);
      s.count[j] = std::min(cap_, s.count[j] + 1);
      if (mode == Mode::join_all) s.links.unite(i, j);
      return;
    }
    if (core[i] && core[j]) {
      s.links.unite(i, j);
    } else if (core[i]) {
      if (s.border[j] < 0 || i < s.border[j]) s.border[j] = i;
    } else if (core[j]) {
      if (s.border[i] < 0 || j < s.border[i]) s.border[i] = j;
    }
  }

  // A tile can be left out when none of its pairs can change what this thread knows:
  // all its points are settled core points of one component, or (joining core points)
  // it has no core point at all.
  bool settled(Mode mode, const std::vector<char>& core, ThreadState& s, std::size_t row0,
               std::size_t col0) const {
    const std::size_t rows_end = std::min(n_, row0 + ROWS), cols_end = std::min(n_, col0 + COLS);
    if (mode == Mode::join_core) {
      bool any = false;
      for (std::size_t i = row0; i < rows_end && !any; ++i) any = core[i];
      for (std::size_t j = col0; j < cols_end && !any; ++j) any = core[j];
      if (!any) return true;
    }
    const auto settled_point = [&](std::size_t i) {
      return mode == Mode::join_core ? core[i] != 0 : s.count[i] >= cap_;
    };
    if (mode == Mode::count) {
      for (std::size_t i = row0; i < rows_end; ++i)
        if (!settled_point(i)) return false;
      for (std::size_t j = col0; j < cols_end; ++j)
        if (!settled_point(j)) return false;
      return true;
    }
    const auto root = s.links.find(static_cast<std::int32_t>(row0));
    for (std::size_t i = row0; i < rows_end; ++i)
      if (!settled_point(i) || s.links.find(static_cast<std::int32_t>(i)) != root) return false;
    for (std::size_t j = col0; j < cols_end; ++j)
      if (!settled_point(j) || s.links.find(static_cast<std::int32_t>(j)) != root) return false;
    return true;
  }

  void scan_panel(std::size_t panel, Mode mode, const std::vector<char>& core, ThreadState& s) {
    TileMasks masks;
    const std::size_t blocks = q_.n_padded / COLS;
    for (std::size_t block = panel; block < blocks; ++block) {
      const std::size_t col0 = block * COLS;
      for (std::size_t t = 0; t < PANEL; ++t) {
        const std::size_t row0 = panel * COLS + t * ROWS;
        if (row0 >= n_) break;
        if (settled(mode, core, s, row0, col0)) continue;
        if (vnni_) {
          tile_vnni(q_, row0, col0, threshold_, masks);
        } else if (bw_) {
          tile_bw(q_, row0, col0, threshold_, masks);
        } else {
          tile_portable(q_, row0, col0, threshold_, masks);
        }
        for (std::size_t r = 0; r < ROWS; ++r) {
          const std::size_t i = row0 + r;
          if (i >= n_) break;
          std::uint32_t maybe = masks.maybe[r];
          while (maybe) {
            const int bit = __builtin_ctz(maybe);
            maybe &= maybe - 1;
            const std::size_t j = col0 + static_cast<std::size_t>(bit);
            if (j <= i || j >= n_) continue;
            const auto a = static_cast<std::int32_t>(i), b = static_cast<std::int32_t>(j);
            if (!matters(mode, core, s, a, b)) continue;
            if ((masks.sure[r] >> bit & 1u) || neighbours(i, j)) record(mode, core, s, a, b);
          }
        }
      }
    }
  }

  const std::vector<double>& data_;
  std::size_t n_, dim_;
  DbscanOptions options_;
  std::vector<double> norms_;
  Quantised q_;
  float threshold_ = 0.5f;
  std::int32_t cap_ = 1;
  bool vnni_ = false;
  bool bw_ = false;
};

}  // namespace

std::vector<int> dbscan_cosine(const std::vector<double>& data, std::size_t n, std::size_t dim,
                               const DbscanOptions& options) {
  if (data.size() != n * dim)
    throw std::invalid_argument("dbscan: data is not n rows of dim values");
  if (n > static_cast<std::size_t>(INT32_MAX))
    throw std::invalid_argument("dbscan: too many points");
  if (!(options.eps >= 0)) throw std::invalid_argument("dbscan: eps must be a number >= 0");
  for (double v : data)
    if (!std::isfinite(v)) throw std::invalid_argument("dbscan: values must be finite");
  // Integer sums of 8-bit products stay within 32 bits up to this many dimensions.
  if (dim > 60000) throw std::invalid_argument("dbscan: too many dimensions");
  if (n == 0) return {};
  return Scan(data, n, dim, options).run();
}

}  // namespace nimbrel
