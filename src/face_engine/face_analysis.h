// The "buffalo_sc" model pack on ONNX Runtime: the SCRFD-500MF detector
// (buffalo_sc/det_500m.onnx) and the ArcFace MobileFaceNet recogniser
// (buffalo_sc/w600k_mbf.onnx), with their pre- and post-processing.
//
// Detection: the image is resized, aspect kept, into the top-left corner of a black
// canvas of the detection size, scaled as (x - 127.5) / 128 in RGB order; faces scoring
// at least 0.5 on strides 8, 16 and 32 (two anchors per cell) are decoded, overlapping
// ones suppressed at IoU 0.4, and boxes and landmarks mapped back to image pixels.
// Recognition: each face is warped onto the recogniser's 112x112 five-point template
// by the least-squares similarity of its landmarks (bilinear, black border), scaled as
// (x - 127.5) / 127.5 in RGB order, and its 512 outputs are made unit length. All faces
// of one image go through the recogniser as one batch.
//
// The ONNX Runtime sessions are created once, by create(); analyse() may then be called
// from any one thread at a time (the face job calls it on a worker, one photo at a time).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "face_engine/face_geometry.h"

namespace nimbrel {

// A face found by the pack, in the pixels of the analysed image.
struct AnalysedFace {
  DetectedFace detection;
  Affine alignment{};            // image pixels -> the 112x112 recogniser input
  std::vector<float> embedding;  // 512 values of unit length
};

class FaceAnalysis {
 public:
  static constexpr const char* PACK = "buffalo_sc";
  static constexpr const char* DETECTOR_FILE = "buffalo_sc/det_500m.onnx";
  static constexpr const char* RECOGNISER_FILE = "buffalo_sc/w600k_mbf.onnx";

  // Opens both models of the pack under `models_dir` on the given execution providers
  // (best first). Throws ModelLoadError when a file is missing, cannot be loaded, or has
  // inputs or outputs other than the published model's.
  FaceAnalysis(const std::filesystem::path& models_dir, const std::vector<std::string>& providers);
  ~FaceAnalysis();
  FaceAnalysis(const FaceAnalysis&) = delete;
  FaceAnalysis& operator=(const FaceAnalysis&) = delete;

  // Fixes the detection canvas (640 x 640 for the service); ctx_id selects the device
  // of a GPU provider and is kept for the pack's usual call shape.
  void prepare(int ctx_id, int det_width, int det_height);

  // Every face in an 8-bit RGB image with a score of at least 0.5, best first.
  // Throws on a failure of the runtime.
  std::vector<AnalysedFace> get(const cv::Mat& rgb);

 private:
  struct Sessions;
  std::unique_ptr<Sessions> sessions_;
  int det_width_ = 640;
  int det_height_ = 640;
};

}  // namespace nimbrel
