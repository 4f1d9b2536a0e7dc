#include "clip_engine/quality.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json_text.h"

namespace nimbrel {
namespace {

// OpenCV's fixed-point RGB-to-grey for 8-bit images (weights 0.299, 0.587, 0.114 in
// 15-bit fixed point, rounded); every SIMD path of cvtColor gives these same values.
void grey_row(const std::uint8_t* rgb, int width, std::int32_t* out) {
  constexpr std::int32_t R = 9798, G = 19235, B = 3735, SHIFT = 15;
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* p = rgb + 3 * x;
    out[x] = (p[0] * R + p[1] * G + p[2] * B + (1 << (SHIFT - 1))) >> SHIFT;
  }
}

// Row index under reflect-101 borders: -1 -> 1, n -> n - 2; a single row reflects onto
// itself.
int reflect101(int i, int n) {
  if (n == 1) return 0;
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

}  // namespace

QualityRows::QualityRows(int width, int height)
    : width_(width), height_(height), ring_(static_cast<std::size_t>(width) * 3) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("quality: empty image");
}

const std::int32_t* QualityRows::grey(int y) const {
  return ring_.data() + static_cast<std::size_t>(y % 3) * width_;
}

void QualityRows::add_row(const std::uint8_t* rgb) {
  if (received_ >= height_) throw std::logic_error("quality: more rows than the image has");
  const int y = received_++;
  grey_row(rgb, width_, ring_.data() + static_cast<std::size_t>(y % 3) * width_);
  // A row is measured once the row below it is in; the ring still holds the one above.
  if (y >= 1) measure(y - 1);
}

// Row y's Laplacian sums, its neighbours above and below in the ring (reflected at the
// image's edges, where the ring holds the reflected row too).
void QualityRows::measure(int y) {
  const std::int32_t* up = grey(reflect101(y - 1, height_));
  const std::int32_t* mid = grey(y);
  const std::int32_t* down = grey(reflect101(y + 1, height_));
  const int w = width_;
  std::int64_t row_sum = 0, row_sq = 0, row_grey = 0;
  auto at = [&](int x, int left, int right) {
    const std::int64_t v = up[x] + down[x] + mid[left] + mid[right] - 4 * mid[x];
    row_sum += v;
    row_sq += v * v;
    row_grey += mid[x];
  };
  at(0, reflect101(-1, w), reflect101(1, w));
  for (int x = 1; x < w - 1; ++x) at(x, x - 1, x + 1);
  if (w > 1) at(w - 1, w - 2, reflect101(w, w));
  lap_sum_ += row_sum;
  lap_sq_sum_ += row_sq;
  grey_sum_ += row_grey;
}

QualityMeasure QualityRows::finish() {
  if (received_ != height_) throw std::logic_error("quality: rows missing");
  measure(height_ - 1);
  // Population variance from exact integer sums: (n * sum(v^2) - sum(v)^2) / n^2. The
  // numerator is exact in 128 bits, so the only rounding is the final division.
  const std::int64_t n = static_cast<std::int64_t>(width_) * height_;
  const __int128 numerator =
      static_cast<__int128>(n) * lap_sq_sum_ - static_cast<__int128>(lap_sum_) * lap_sum_;
  QualityMeasure m;
  m.blur_score = static_cast<double>(static_cast<long double>(numerator) /
                                     (static_cast<long double>(n) * static_cast<long double>(n)));
  m.brightness = static_cast<double>(grey_sum_) / static_cast<double>(n);
  return m;
}

QualityMeasure compute_quality(const cv::Mat& rgb) {
  if (rgb.empty()) throw std::invalid_argument("quality: empty image");
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("quality: image is not 8-bit RGB");
  QualityRows rows(rgb.cols, rgb.rows);
  for (int y = 0; y < rgb.rows; ++y) rows.add_row(rgb.ptr<std::uint8_t>(y));
  return rows.finish();
}

double compute_quality_score(double blur, double brightness, bool has_face) {
  const double blur_norm = std::min(blur / 500.0, 1.0);
  const double bright_norm = std::max(0.0, 1.0 - std::abs(brightness - 128.0) / 128.0);
  const double face_bonus = has_face ? 0.2 : 0.0;
  const double score = blur_norm * 0.5 + bright_norm * 0.3 + face_bonus * 0.2;
  return round_to(score * 100.0, 2);
}

}  // namespace nimbrel
