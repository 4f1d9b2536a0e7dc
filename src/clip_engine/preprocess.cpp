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
struct Taps {
  int ksize = 0;
  std::vector<int> first, count;
  std::vector<std::int32_t> weight;
};

// Pillow's precompute_coeffs followed by normalize_coeffs_8bpc, for input span
// [0, in_size) onto out_size samples, for the `n` outputs from `from` on (entry i of
// the result is output from + i).
Taps taps_for(int in_size, std::int64_t out_size, std::int64_t from, int n) {
  constexpr double support_base = 2.0;  // bicubic
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = support_base * filterscale;
  Taps t;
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

std::pair<std::int64_t, std::int64_t> clip_resized_size(int width, int height, int size) {
  if (width <= height) {
    return {size, static_cast<std::int64_t>(static_cast<double>(size) * height / width)};
  }
  return {static_cast<std::int64_t>(static_cast<double>(size) * width / height), size};
}

void clip_preprocess(const cv::Mat& rgb, std::vector<float>& out, int size) {
  if (rgb.empty()) throw std::invalid_argument("preprocess: empty image");
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("preprocess: image is not 8-bit RGB");
  const int in_w = rgb.cols, in_h = rgb.rows;
  const auto [rw, rh] = clip_resized_size(in_w, in_h, size);
  // The centred crop, offsets rounded half to even as Python's round() does.
  const auto left = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rw - size) / 2.0));
  const auto top = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rh - size) / 2.0));
  const bool horizontal = rw != in_w;
  const bool vertical = rh != in_h;

  // Only the output rows and columns inside the crop are computed: each output sample
  // depends on its own taps alone, so the others are not needed.
  const Taps tx = horizontal ? taps_for(in_w, rw, left, size) : Taps{};
  const Taps ty = vertical ? taps_for(in_h, rh, top, size) : Taps{};

  // Rows of the input that the cropped output rows read.
  int row_lo = static_cast<int>(top), row_hi = row_lo + size;  // no vertical pass: the crop
  if (vertical) {
    row_lo = ty.first[0];
    row_hi = 0;
    for (int y = 0; y < size; ++y) row_hi = std::max(row_hi, ty.first[y] + ty.count[y]);
  }

  // Horizontal pass into an 8-bit intermediate of the cropped columns, as Pillow keeps it.
  const int rows = row_hi - row_lo;
  cv::Mat mid(rows, size, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = rgb.ptr<std::uint8_t>(row_lo + r);
    std::uint8_t* dst = mid.ptr<std::uint8_t>(r);
    if (!horizontal) {
      std::copy(src + 3 * left, src + 3 * (left + size), dst);  // no horizontal pass
      continue;
    }
    for (int xx = 0; xx < size; ++xx) {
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
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  out.resize(3 * plane);
  float lut[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v)
      lut[c][v] = (static_cast<float>(v) / 255.0f - CLIP_MEAN[c]) / CLIP_STD[c];
  }
  for (int yy = 0; yy < size; ++yy) {
    for (int xx = 0; xx < size; ++xx) {
      std::uint8_t v[3];
      if (!vertical) {
        const std::uint8_t* p = mid.ptr<std::uint8_t>(yy) + 3 * xx;
        v[0] = p[0], v[1] = p[1], v[2] = p[2];
      } else {
        const std::int32_t* w = &ty.weight[static_cast<std::size_t>(yy) * ty.ksize];
        std::int32_t s0 = 1 << (PRECISION_BITS - 1), s1 = s0, s2 = s0;
        for (int y = 0; y < ty.count[yy]; ++y) {
          const std::uint8_t* p = mid.ptr<std::uint8_t>(ty.first[yy] - row_lo + y) + 3 * xx;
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

}  // namespace nimbrel
