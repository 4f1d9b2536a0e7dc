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

QualityMeasure compute_quality(const cv::Mat& rgb) {
  if (rgb.empty()) throw std::invalid_argument("quality: empty image");
  if (rgb.type() != CV_8UC3) throw std::invalid_argument("quality: image is not 8-bit RGB");
  const int w = rgb.cols;
  const int h = rgb.rows;
  // Three grey rows in a ring: above, current and below the row being measured.
  std::vector<std::int32_t> ring(static_cast<std::size_t>(w) * 3);
  int ring_row[3] = {-1, -1, -1};
  auto grey = [&](int y) -> const std::int32_t* {
    const int slot = y % 3;
    std::int32_t* row = ring.data() + static_cast<std::size_t>(slot) * w;
    if (ring_row[slot] != y) {
      grey_row(rgb.ptr<std::uint8_t>(y), w, row);
      ring_row[slot] = y;
    }
    return row;
  };

  std::int64_t grey_sum = 0;
  std::int64_t lap_sum = 0;
  std::int64_t lap_sq_sum = 0;
  for (int y = 0; y < h; ++y) {
    const std::int32_t* up = grey(reflect101(y - 1, h));
    const std::int32_t* mid = grey(y);
    const std::int32_t* down = grey(reflect101(y + 1, h));
    std::int64_t row_sum = 0, row_sq = 0, row_grey = 0;
    for (int x = 0; x < w; ++x) {
      const int left = reflect101(x - 1, w);
      const int right = reflect101(x + 1, w);
      const std::int64_t v = up[x] + down[x] + mid[left] + mid[right] - 4 * mid[x];
      row_sum += v;
      row_sq += v * v;
      row_grey += mid[x];
    }
    lap_sum += row_sum;
    lap_sq_sum += row_sq;
    grey_sum += row_grey;
  }

  // Population variance from exact integer sums: (n * sum(v^2) - sum(v)^2) / n^2. The
  // numerator is exact in 128 bits, so the only rounding is the final division.
  const std::int64_t n = static_cast<std::int64_t>(w) * h;
  const __int128 numerator =
      static_cast<__int128>(n) * lap_sq_sum - static_cast<__int128>(lap_sum) * lap_sum;
  QualityMeasure m;
  m.blur_score = static_cast<double>(static_cast<long double>(numerator) /
                                     (static_cast<long double>(n) * static_cast<long double>(n)));
  m.brightness = static_cast<double>(grey_sum) / static_cast<double>(n);
  return m;
}

double compute_quality_score(double blur, double brightness, bool has_face) {
  const double blur_norm = std::min(blur / 500.0, 1.0);
  const double bright_norm = std::max(0.0, 1.0 - std::abs(brightness - 128.0) / 128.0);
  const double face_bonus = has_face ? 0.2 : 0.0;
  const double score = blur_norm * 0.5 + bright_norm * 0.3 + face_bonus * 0.2;
  return round_to(score * 100.0, 2);
}

}  // namespace nimbrel
