/*
 * Turns raw detector numbers into face boxes, thins out duplicates and computes the matrix that
 * aligns a face. decode_scrfd() handles one stride at a time, while suppress_overlaps() compares
 * whatever faces it is given, so these must share one coordinate system. estimate_similarity() is
 * independent of both and pairs its points by index.
 */
#include "face_engine/face_geometry.h"

#include <algorithm>
#include <cmath>

namespace nimbrel {

// Five x, y pairs in the order of DetectedFace::landmarks; a different order would match, say, an
// eye to a mouth corner.
const std::array<float, 10> ARCFACE_TEMPLATE = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                                71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

std::vector<DetectedFace> decode_scrfd(const StrideOutputs& out, int canvas_width,
                                       int canvas_height, int anchors_per_cell, float threshold) {
  std::vector<DetectedFace> faces;
  const int cols = canvas_width / out.stride;
  const int rows = canvas_height / out.stride;
  const std::size_t expected = static_cast<std::size_t>(cols) * rows * anchors_per_cell;
  // A 640x640 canvas at stride 8 with two anchors expects 80 * 80 * 2 = 12800 entries. Taking the
  // smaller count keeps the loop inside both the grid and the arrays.
  const std::size_t n = std::min(expected, out.count);
  const auto s = static_cast<float>(out.stride);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(out.scores[i] >= threshold)) continue;
    // Anchors of one cell share a centre. With two per cell, 80 columns and stride 8, i = 325 is
    // cell 162, column 2 and row 2, so the centre is (16, 16); a left distance of 1.5 then puts x1
    // at 16 - 12 = 4.
    const std::size_t cell = i / anchors_per_cell;
    const float cx = static_cast<float>(cell % cols) * s;
    const float cy = static_cast<float>(cell / cols) * s;
    const float* d = out.distances + 4 * i;
    const float* k = out.landmarks + 10 * i;
    DetectedFace f;
    f.score = out.scores[i];
    f.x1 = cx - d[0] * s;
    f.y1 = cy - d[1] * s;
    f.x2 = cx + d[2] * s;
    f.y2 = cy + d[3] * s;
    for (int p = 0; p < 5; ++p) {
      f.landmarks[2 * p] = cx + k[2 * p] * s;
      f.landmarks[2 * p + 1] = cy + k[2 * p + 1] * s;
    }
    faces.push_back(f);
  }
  return faces;
}

std::vector<DetectedFace> suppress_overlaps(std::vector<DetectedFace> faces, float iou_threshold) {
  // The greedy pass relies on better faces coming first; the stable sort keeps equal scores in
  // input order.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const DetectedFace& a, const DetectedFace& b) { return a.score > b.score; });
  const auto area = [](const DetectedFace& f) { return (f.x2 - f.x1 + 1) * (f.y2 - f.y1 + 1); };
  std::vector<DetectedFace> kept;
  for (const DetectedFace& f : faces) {
    bool overlaps = false;
    for (const DetectedFace& k : kept) {
      // Clamped at zero, or two negative extents would multiply to a positive overlap. Two 10x10
      // boxes shifted by 5 share 50 of 150 pixels, 0.33, and both stay at a threshold of 0.4;
      // shifted by 3 they share 70 of 130, 0.54, and the weaker one goes.
      const float w = std::max(0.0f, std::min(f.x2, k.x2) - std::max(f.x1, k.x1) + 1);
      const float h = std::max(0.0f, std::min(f.y2, k.y2) - std::max(f.y1, k.y1) + 1);
      const float inter = w * h;
      if (inter / (area(f) + area(k) - inter) > iou_threshold) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) kept.push_back(f);
  }
  return kept;
}

Affine estimate_similarity(const std::array<float, 10>& from, const std::array<float, 10>& to) {
  constexpr int n = 5;
  double mx = 0, my = 0, ux = 0, uy = 0;
  for (int i = 0; i < n; ++i) {
    mx += from[2 * i];
    my += from[2 * i + 1];
    ux += to[2 * i];
    uy += to[2 * i + 1];
  }
  mx /= n, my /= n, ux /= n, uy /= n;
  // With the centred points as complex numbers p (source) and q (target), the best
  // similarity is q ≈ z p with z = sum(conj(p) q) / sum(|p|^2): a rotation by arg z and a
  // scale of |z|. This is Umeyama's solution in two dimensions, where no reflection can
  // fit better than a rotation for points in general position.
  double re = 0, im = 0, norm = 0;
  for (int i = 0; i < n; ++i) {
    const double px = from[2 * i] - mx, py = from[2 * i + 1] - my;
    const double qx = to[2 * i] - ux, qy = to[2 * i + 1] - uy;
    re += px * qx + py * qy;
    im += px * qy - py * qx;
    norm += px * px + py * py;
  }
  // Five coinciding source points give no rotation or scale, so the result just moves their mean
  // onto the target's.
  if (norm <= 0) return {1, 0, ux - mx, 0, 1, uy - my};
  const double a = re / norm, b = im / norm;
  // The translation is chosen so that the source mean lands exactly on the target mean.
  return {a, -b, ux - (a * mx - b * my), b, a, uy - (b * mx + a * my)};
}

}  // namespace nimbrel
