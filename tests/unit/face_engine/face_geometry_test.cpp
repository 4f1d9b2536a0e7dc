// The model-independent parts of face detection: decoding the detector's raw outputs,
// suppressing overlaps, the alignment transform, the provider choice and the records.
#include <gtest/gtest.h>

#include <cmath>

#include "face_engine/face_engine.h"
#include "face_engine/face_geometry.h"
#include "face_engine/onnx_providers.h"

namespace nimbrel {
namespace {

TEST(FaceGeometry, DecodesAnchorsRowByRowTwoPerCell) {
  // A 64x32 canvas at stride 16: 4 columns, 2 rows, 2 anchors each.
  const int n = 4 * 2 * 2;
  std::vector<float> scores(n, 0.1f), distances(4 * n, 1.0f), landmarks(10 * n, 0.5f);
  const int hit = (1 * 4 + 2) * 2 + 1;  // row 1, column 2, second anchor
  scores[hit] = 0.75f;
  scores[0] = 0.5f;     // exactly the threshold: kept
  scores[1] = 0.4999f;  // just below: dropped
  distances[4 * hit + 0] = 0.5f;
  distances[4 * hit + 3] = 2.0f;
  landmarks[10 * hit + 9] = -1.0f;
  const StrideOutputs out{16, scores.data(), distances.data(), landmarks.data(),
                          static_cast<std::size_t>(n)};
  const auto faces = decode_scrfd(out, 64, 32, 2, 0.5f);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_FLOAT_EQ(faces[0].score, 0.5f);
  EXPECT_FLOAT_EQ(faces[0].x1, -16.0f);
  const DetectedFace& f = faces[1];
  EXPECT_FLOAT_EQ(f.score, 0.75f);
  // Centre (32, 16); distances in units of the stride.
  EXPECT_FLOAT_EQ(f.x1, 32 - 8);
  EXPECT_FLOAT_EQ(f.y1, 16 - 16);
  EXPECT_FLOAT_EQ(f.x2, 32 + 16);
  EXPECT_FLOAT_EQ(f.y2, 16 + 32);
  EXPECT_FLOAT_EQ(f.landmarks[0], 32 + 8);
  EXPECT_FLOAT_EQ(f.landmarks[9], 16 - 16);
}

DetectedFace box(float x1, float y1, float x2, float y2, float score) {
  DetectedFace f;
  f.x1 = x1, f.y1 = y1, f.x2 = x2, f.y2 = y2, f.score = score;
  return f;
}

TEST(FaceGeometry, SuppressesOverlapsAboveTheThresholdBestFirst) {
  // IoU of two 10x10 boxes (11x11 counted inclusively) shifted by d: 11(11-d)/(242-11(11-d)).
  const auto kept = suppress_overlaps({box(0, 0, 10, 10, 0.6f), box(3, 0, 13, 10, 0.9f),
                                       box(100, 100, 110, 110, 0.7f), box(6, 0, 16, 10, 0.8f)},
                                      0.4f);
  // 0.9 kept; 0.8 overlaps it by 8/14 = 0.57 -> gone; 0.7 far away -> kept;
  // 0.6 overlaps 0.9 by 8/14 -> gone.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.7f);
  // At an overlap of exactly 0.4 or less a box stays: shift 5 gives 6/16 = 0.375.
  EXPECT_EQ(suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(5, 0, 15, 10, 0.8f)}, 0.4f).size(), 2u);
}

TEST(FaceGeometry, SimilarityRecoversAKnownTransformAndFitsTheTemplate) {
  const double scale = 1.7, angle = 0.3, tx = -40.5, ty = 12.25;
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  std::array<float, 10> from{}, to{};
  const float pts[10] = {10, 20, 50, 22, 31, 40, 15, 61, 48, 60};
  for (int i = 0; i < 5; ++i) {
    from[2 * i] = pts[2 * i];
    from[2 * i + 1] = pts[2 * i + 1];
    to[2 * i] = static_cast<float>(a * pts[2 * i] - b * pts[2 * i + 1] + tx);
    to[2 * i + 1] = static_cast<float>(b * pts[2 * i] + a * pts[2 * i + 1] + ty);
  }
  const Affine m = estimate_similarity(from, to);
  const Affine expected = {a, -b, tx, b, a, ty};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], expected[i], 1e-4) << i;
  // The template onto itself is the identity.
  const Affine id = estimate_similarity(ARCFACE_TEMPLATE, ARCFACE_TEMPLATE);
  const Affine one = {1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(id[i], one[i], 1e-9) << i;
}

TEST(FaceProviders, GpuProvidersFirstAndTheCpuAlwaysLast) {
  struct Case {
    std::vector<std::string> available;
    std::vector<std::string> providers;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"CoreMLExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"},
       {"CUDAExecutionProvider", "CPUExecutionProvider"},
       "[Face] Provider: CUDA"},
      {{"CPUExecutionProvider", "CoreMLExecutionProvider"},
       {"CoreMLExecutionProvider", "CPUExecutionProvider"},
       "[Face] Provider: CoreML (M4)"},
      {{"CPUExecutionProvider"}, {"CPUExecutionProvider"}, "[Face] Provider: CPU"},
      {{}, {"CPUExecutionProvider"}, "[Face] Provider: CPU"},
  };
  for (const Case& c : cases) {
    const ProviderChoice choice = choose_providers(c.available);
    EXPECT_EQ(choice.providers, c.providers);
    EXPECT_EQ(choice.log_line, c.line);
  }
}

TEST(FaceProviders, ThisBuildRunsOnTheCpu) {
  ::testing::internal::CaptureStdout();
  const auto providers = get_onnx_providers();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Face] Provider: CPU\n");
  EXPECT_EQ(providers, std::vector<std::string>{"CPUExecutionProvider"});
}

TEST(FaceRecords, TruncateTowardZeroKeepTheThresholdAndScaleToTheFullImage) {
  const auto face = [](float x1, float y1, float x2, float y2, float score) {
    AnalysedFace f;
    f.detection = box(x1, y1, x2, y2, score);
    f.embedding = {1.0f, 0.0f};
    return f;
  };
  DetectionImage same;
  same.rgb = cv::Mat(100, 200, CV_8UC3);
  same.full_width = 200, same.full_height = 100;
  const auto records =
      face_records({face(10.9f, 20.2f, 110.7f, 140.99f, 0.9f),
                    face(-3.7f, 5.0f, 20.0f, 30.0f, 0.5f), face(1, 1, 5, 5, 0.4999f)},
                   same);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bbox_x, 10);
  EXPECT_EQ(records[0].bbox_y, 20);
  EXPECT_EQ(records[0].bbox_w, 100);
  EXPECT_EQ(records[0].bbox_h, 120);
  EXPECT_FLOAT_EQ(records[0].confidence, 0.9f);
  EXPECT_EQ(records[0].embedding, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(records[1].bbox_x, -3);  // not clamped to the image
  EXPECT_EQ(records[1].bbox_w, 23);
  EXPECT_DOUBLE_EQ(records[1].confidence, 0.5);
  // Decoded at a quarter of a 4000x3000 photo: boxes come back in full-image pixels.
  DetectionImage quarter;
  quarter.rgb = cv::Mat(750, 1000, CV_8UC3);
  quarter.full_width = 4000, quarter.full_height = 3000;
  const auto scaled = face_records({face(100.5f, 50.25f, 200.5f, 150.25f, 0.8f)}, quarter);
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].bbox_x, 402);
  EXPECT_EQ(scaled[0].bbox_y, 201);
  EXPECT_EQ(scaled[0].bbox_w, 400);
  EXPECT_EQ(scaled[0].bbox_h, 400);
}

}  // namespace
}  // namespace nimbrel
