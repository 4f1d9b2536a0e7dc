// A photo's technical quality: sharpness as the variance of the Laplacian of its grey
// image (the blur score, higher is sharper), brightness as the mean grey level, and
// the two folded into one score from 0 to 100.
//
// Pure functions; any thread may call them at once.
#pragma once

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace nimbrel {

struct QualityMeasure {
  double blur_score = 0;  // population variance of the Laplacian, 0 for a flat image
  double brightness = 0;  // mean grey level, 0 (black) to 255 (white)
};

// Measures an 8-bit, three-channel RGB image at full resolution. The grey image is
// OpenCV's RGB-to-grey conversion and the Laplacian OpenCV's with aperture 1 and its
// default border (reflect-101); the result equals that of running those two operations
// and a population variance over the CV_64F result, but is computed in 64-bit integers
// a few rows at a time, so it needs no image-sized buffer. Throws std::invalid_argument
// for an empty image or one that is not 8-bit RGB.
QualityMeasure compute_quality(const cv::Mat& rgb);

// The same measure taken as the rows of a `width` x `height` image arrive, top to
// bottom (from a decoder, say), holding three grey rows at a time.
class QualityRows {
 public:
  QualityRows(int width, int height);
  // Row after row, `width` RGB pixels each, exactly `height` of them.
  void add_row(const std::uint8_t* rgb);
  // After the last row.
  QualityMeasure finish();

 private:
  const std::int32_t* grey(int y) const;
  void measure(int y);

  int width_, height_;
  int received_ = 0;
  std::vector<std::int32_t> ring_;  // grey rows y % 3
  std::int64_t grey_sum_ = 0, lap_sum_ = 0, lap_sq_sum_ = 0;
};

// The quality score: sharpness (blur / 500, capped at 1) weighted 0.5, closeness of
// the brightness to 128 weighted 0.3, and a face bonus of 0.2 weighted 0.2, times 100,
// rounded to two decimals (exact halves to the even digit).
double compute_quality_score(double blur, double brightness, bool has_face);

}  // namespace nimbrel
