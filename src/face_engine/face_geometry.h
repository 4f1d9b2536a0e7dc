// The geometry around the face models, kept apart from ONNX Runtime so that it can be
// checked on its own: decoding the SCRFD detector's raw outputs into boxes, landmarks
// and scores, suppressing overlapping boxes, and the similarity transform that aligns
// a face's five landmarks onto the recogniser's template.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace nimbrel {

// One face as the detector reports it, in the pixels of the image it was given.
struct DetectedFace {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // box: left, top, right, bottom
  float score = 0;
  std::array<float, 10> landmarks{};  // x, y of eyes (left, right), nose, mouth corners
};

// The detector's three outputs for one stride: per anchor a score, four distances
// (left, top, right, bottom) and ten landmark offsets, all in units of the stride.
// Anchors run row by row over the feature map, `anchors_per_cell` per cell.
struct StrideOutputs {
  int stride = 0;
  const float* scores = nullptr;     // [n]
  const float* distances = nullptr;  // [n, 4]
  const float* landmarks = nullptr;  // [n, 10]
  std::size_t count = 0;             // n = (height / stride) * (width / stride) * anchors
};

// Every anchor of `outputs` whose score is at least `threshold`, as a face on the
// detector's canvas of `canvas_width` x `canvas_height`. The box is the anchor centre
// minus the left/top distances and plus the right/bottom ones; each landmark is the
// centre plus its offset.
std::vector<DetectedFace> decode_scrfd(const StrideOutputs& outputs, int canvas_width,
                                       int canvas_height, int anchors_per_cell, float threshold);

// Greedy non-maximum suppression: faces by descending score, each kept unless its
// overlap (intersection over union, boxes measured inclusively as pixel counts) with a
// face kept before it exceeds `iou_threshold`. Returns the kept faces, best first.
std::vector<DetectedFace> suppress_overlaps(std::vector<DetectedFace> faces, float iou_threshold);

// A 2x3 affine matrix [a b tx; c d ty] taking (x, y) to (a x + b y + tx, c x + d y + ty).
using Affine = std::array<double, 6>;

// The recogniser's five-point template in its 112x112 input.
extern const std::array<float, 10> ARCFACE_TEMPLATE;

// The similarity transform (rotation, uniform scale, translation) that maps `from`
// onto `to` with the least squared error (Umeyama's closed form), for five points.
Affine estimate_similarity(const std::array<float, 10>& from, const std::array<float, 10>& to);

}  // namespace nimbrel
