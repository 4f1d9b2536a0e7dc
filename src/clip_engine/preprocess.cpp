#include "clip_engine/preprocess.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace nimbrel {
namespace {

// Pillow's fixed point for 8-bit resampling: coefficients in 22 fractional bits.
constexpr int PRECISION_BITS = 32 - 8 - 2;

double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

// The taps of one resampling direction: for each output position the first input
// index, the count, and `ksize` fixed-point weights.
struct PillowTaps {
  int ksize = 0;
  std::vector<int> first, count;
  std::vector<std::int32_t> weight;
};

// Pillow's precompute_coeffs followed by normalize_coeffs_8bpc, for input span
// [0, in_size) onto out_size samples, for the `n` outputs from `from` on (entry i of
// the result is output from + i).
PillowTaps taps_for(int in_size, std::int64_t out_size, std::int64_t from, int n) {
  constexpr double support_base = 2.0;  // bicubic
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = support_base * filterscale;
  PillowTaps t;
  t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(n);
  t.count.resize(n);
  t.weight.assign(static_cast<std::size_t>(n) * t.ksize, 0);
  std::vector<double> k(t.ksize);
  for (int i = 0; i < n; ++i) {
    const double center = (static_cast<double>(from + i) + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      k[x] = bicubic((x + xmin - center + 0.5) * ss);
      ww += k[x];
    }
    for (int x = 0; x < xmax; ++x) {
      if (ww != 0.0) k[x] /= ww;
    }
    std::int32_t* w = &t.weight[static_cast<std::size_t>(i) * t.ksize];
    for (int x = 0; x < xmax; ++x) {
      const double v = k[x] * (1 << PRECISION_BITS);
      w[x] = static_cast<std::int32_t>(v < 0 ? -0.5 + v : 0.5 + v);
    }
    t.first[i] = xmin;
    t.count[i] = xmax;
  }
  return t;
}

inline std::uint8_t clip8(std::int32_t v) {
  const std::int32_t s = v >> PRECISION_BITS;
  return static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

}  // namespace

struct ClipInputRows::Taps : PillowTaps {
  explicit Taps(PillowTaps t) : PillowTaps(std::move(t)) {}
};

std::pair<std::int64_t, std::int64_t> clip_resized_size(int width, int height, int size) {
  if (width <= height) {
    return {size, static_cast<std::int64_t>(static_cast<double>(size) * height / width)};
  }
  return {static_cast<std::int64_t>(static_cast<double>(size) * width / height), size};
}

ClipInputRows::ClipInputRows(int width, int height, int size) : size_(size) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("preprocess: empty image");
  const auto [rw, rh] = clip_resized_size(width, height, size);
  // The centred crop, offsets rounded half to even as Python's round() does.
  left_ = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rw - size) / 2.0));
  const auto top = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rh - size) / 2.0));
  // Only the output rows and columns inside the crop are computed: each output sample
  // depends on its own taps alone, so the others are not needed.
  if (rw != width) tx_ = std::make_unique<Taps>(taps_for(width, rw, left_, size));
  if (rh != height) ty_ = std::make_unique<Taps>(taps_for(height, rh, top, size));
  // Rows of the input that the cropped output rows read.
  row_lo_ = static_cast<int>(top);
  row_hi_ = row_lo_ + size;  // no vertical pass: the crop
  if (ty_) {
    row_lo_ = ty_->first[0];
    row_hi_ = 0;
    for (int y = 0; y < size; ++y) row_hi_ = std::max(row_hi_, ty_->first[y] + ty_->count[y]);
  }
  mid_.resize(static_cast<std::size_t>(row_hi_ - row_lo_) * size * 3);
}

ClipInputRows::~ClipInputRows() = default;

// Horizontal pass into an 8-bit intermediate of the cropped columns, as Pillow keeps it.
void ClipInputRows::add_row(int y, const std::uint8_t* src) {
  std::uint8_t* dst = mid_.data() + static_cast<std::size_t>(y - row_lo_) * size_ * 3;
  if (!tx_) {
    std::copy(src + 3 * left_, src + 3 * (left_ + size_), dst);  // no horizontal pass
    return;
  }
  const Taps& tx = *tx_;
  for (int xx = 0; xx < size_; ++xx) {
    const std::int32_t* w = &tx.weight[static_cast<std::size_t>(xx) * tx.ksize];
    const std::uint8_t* p = src + 3 * tx.first[xx];
    std::int32_t s0 = 1 << (PRECISION_BITS - 1), s1 = s0, s2 = s0;
    for (int x = 0; x < tx.count[xx]; ++x) {
      s0 += p[3 * x] * w[x];
      s1 += p[3 * x + 1] * w[x];
      s2 += p[3 * x + 2] * w[x];
    }
    dst[3 * xx] = clip8(s0);
    dst[3 * xx + 1] = clip8(s1);
    dst[3 * xx + 2] = clip8(s2);
  }
}

// Vertical pass, then scaling and normalisation in single precision, channel first.
void ClipInputRows::finish(float* out) const {
  const int size = size_;
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  const std::size_t stride = static_cast<std::size_t>(size) * 3;
  float lut[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v)
      lut[c][v] = (static_cast<float>(v) / 255.0f - CLIP_MEAN[c]) / CLIP_STD[c];
  }
  for (int yy = 0; yy < size; ++yy) {
    for (int xx = 0; xx < size; ++xx) {
      std::uint8_t v[3];
      if (!ty_) {
        const std::uint8_t* p = mid_.data() + yy * stride + 3 * xx;
        v[0] = p[0], v[1] = p[1], v[2] = p[2];
      } else {
        const Taps& ty = *ty_;
        const std::int32_t* w = &ty.weight[static_cast<std::size_t>(yy) * ty.ksize];
        std::int32_t s0 = 1 << (PRECISION_BITS - 1), s1 = s0, s2 = s0;
        for (int y = 0; y < ty.count[yy]; ++y) {
          const std::uint8_t* p = mid_.data() + (ty.first[yy] - row_lo_ + y) * stride + 3 * xx;
          s0 += p[0] * w[y];
          s1 += p[1] * w[y];
          s2 += p[2] * w[y];
        }
        v[0] = clip8(s0), v[1] = clip8(s1), v[2] = clip8(s2);
      }
      const std::size_t at = static_cast<std::size_t>(yy) * size + xx;
      for (int c = 0; c < 3; ++c) out[c * plane + at] = lut[c][v[c]];
    }
  }
}

void clip_preprocess(const cv::Mat& rgb, std::vector<float>& out, int size) {
  if (rgb.empty()) throw std::invalid_argument("preprocess: empty image");
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("preprocess: image is not 8-bit RGB");
  ClipInputRows rows(rgb.cols, rgb.rows, size);
  for (int y = 0; y < rgb.rows; ++y) {
    if (rows.wants(y)) rows.add_row(y, rgb.ptr<std::uint8_t>(y));
  }
  out.resize(3 * static_cast<std::size_t>(size) * size);
  rows.finish(out.data());
}

}  // namespace nimbrel
