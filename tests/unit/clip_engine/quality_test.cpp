// The quality measure against OpenCV's own operations, and the score's worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clip_engine/quality.h"

namespace nimbrel {
namespace {

// The measure the plain way: OpenCV's grey conversion and CV_64F Laplacian, then the
// population variance in two passes.
QualityMeasure opencv_quality(const cv::Mat& rgb) {
  cv::Mat grey, lap;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  // CV_64F keeps negative responses; an 8-bit result would clip them to 0 and change the variance.
  // In a 1x1 image the one pixel stands in for its own neighbours, so the response is 0.
  cv::Laplacian(grey, lap, CV_64F);
  const double n = static_cast<double>(lap.total());
  double sum = 0;
  for (int y = 0; y < lap.rows; ++y)
    for (int x = 0; x < lap.cols; ++x) sum += lap.at<double>(y, x);
  const double mean = sum / n;
  double sq = 0;
  for (int y = 0; y < lap.rows; ++y)
    for (int x = 0; x < lap.cols; ++x)
      sq += (lap.at<double>(y, x) - mean) * (lap.at<double>(y, x) - mean);
  // Dividing by n rather than n - 1 lets a single pixel give 0 instead of 0 / 0.
  return {sq / n, cv::mean(grey)[0]};
}

// The pixels are low bytes of raw mt19937 output, whose sequence the C++ standard fixes, so a seed
// gives the same image with any standard library; the distribution classes do not promise that.
cv::Mat noise(int w, int h, unsigned seed) {
  cv::Mat m(h, w, CV_8UC3);
  std::mt19937 rng(seed);
  for (auto it = m.begin<cv::Vec3b>(); it != m.end<cv::Vec3b>(); ++it)
    for (int c = 0; c < 3; ++c) (*it)[c] = static_cast<unsigned char>(rng() & 0xFF);
  return m;
}

// A smooth picture with an edge: photo-like statistics rather than pure noise.
cv::Mat scene(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  // max(1, w - 1) keeps the ramp from dividing by zero at width 1. At w = 517 the first channel
  // runs from 0 to 255 and the second jumps from 20 to 230 after x = 258; at w = 2 no x exceeds w
  // / 2, so there is no jump.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>((x * 255) / std::max(1, w - 1)),
                                        static_cast<unsigned char>(x > w / 2 ? 230 : 20),
                                        static_cast<unsigned char>((x * y) % 256));
  return m;
}

// The bound is relative: a wanted 5000 allows a difference of 5e-6. A wanted 0 cannot be divided
// by, so there the result must be exactly 0.
void expect_close(double got, double want) {
  if (want == 0) {
    EXPECT_EQ(got, 0.0);
  } else {
    EXPECT_LE(std::abs(got - want) / std::abs(want), 1e-9) << got << " vs " << want;
  }
}

TEST(Quality, MatchesOpenCvOnEdgeSizesAndContent) {
  // In images one or two pixels across, every pixel touches a border, so the choice of neighbours
  // beyond the edge decides the result. The uniform images have variance 0 and reach
  // expect_close's exact branch.
  const std::vector<cv::Mat> images = {noise(1, 1, 1),
                                       noise(1, 7, 2),
                                       noise(9, 1, 3),
                                       noise(2, 2, 4),
                                       noise(3, 5, 5),
                                       noise(640, 481, 6),
                                       scene(517, 389),
                                       scene(2, 300),
                                       scene(1200, 3),
                                       cv::Mat(40, 30, CV_8UC3, cv::Scalar(0, 0, 0)),
                                       cv::Mat(40, 30, CV_8UC3, cv::Scalar(255, 255, 255)),
                                       cv::Mat(33, 17, CV_8UC3, cv::Scalar(10, 200, 77))};
  for (const cv::Mat& image : images) {
    SCOPED_TRACE(std::to_string(image.cols) + "x" + std::to_string(image.rows));
    const QualityMeasure got = compute_quality(image);
    const QualityMeasure want = opencv_quality(image);
    expect_close(got.blur_score, want.blur_score);
    expect_close(got.brightness, want.brightness);
  }
}

TEST(Quality, UniformBlackAndWhite) {
  const QualityMeasure black = compute_quality(cv::Mat(20, 20, CV_8UC3, cv::Scalar(0, 0, 0)));
  EXPECT_EQ(black.blur_score, 0.0);
  EXPECT_EQ(black.brightness, 0.0);
  EXPECT_EQ(compute_quality_score(black.blur_score, black.brightness, false), 0.0);
  const QualityMeasure white = compute_quality(cv::Mat(20, 20, CV_8UC3, cv::Scalar(255, 255, 255)));
  EXPECT_EQ(white.blur_score, 0.0);
  EXPECT_EQ(white.brightness, 255.0);
  EXPECT_EQ(compute_quality_score(white.blur_score, white.brightness, false), 0.23);
  const QualityMeasure grey = compute_quality(cv::Mat(9, 13, CV_8UC3, cv::Scalar(128, 128, 128)));
  EXPECT_EQ(grey.blur_score, 0.0);
  EXPECT_EQ(compute_quality_score(grey.blur_score, grey.brightness, false), 30.0);
}

TEST(Quality, RefusesWhatIsNotRgb) {
  EXPECT_THROW(compute_quality(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(compute_quality(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1))), std::invalid_argument);
}

TEST(QualityScore, WorkedValues) {
  struct Case {
    double blur, brightness;
    bool face;
    double score;
  };
  // The rows fit blur / 10 capped at 50, plus 30 * (1 - |brightness - 128| / 128), plus 4 for a
  // face, rounded to two decimals. Blur 37.5 with brightness 200 gives 3.75 + 13.125 = 16.875, so
  // 16.88; blur 1e9 stops at the cap, 50 + 30 = 80.
  const Case cases[] = {
      {0, 0, false, 0.0},      {0, 255, false, 0.23},    {0, 128, false, 30.0},
      {100, 128, false, 40.0}, {250, 128, false, 55.0},  {500, 128, false, 80.0},
      {1000, 64, false, 65.0}, {600, 255, false, 50.23}, {37.5, 200, false, 16.88},
      {0, 128, true, 34.0},    {500, 128, true, 84.0},   {1e9, 128, false, 80.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_quality_score(c.blur, c.brightness, c.face), c.score)
        << c.blur << " " << c.brightness << " " << c.face;
  }
}

}  // namespace
}  // namespace nimbrel
