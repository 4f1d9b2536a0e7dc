// The face detector the face job uses: finds the faces in one image file and describes
// each by its box, detection score and a unit-length 512-value embedding (faces of one
// person lie close together by cosine distance).
//
// FaceEngine wraps the "buffalo_sc" model pack (face_analysis.h). load() runs on the
// thread that calls it (the loop, once per process); detect() runs on a worker thread,
// called by one job at a time. The class holds no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_engine/face_analysis.h"

namespace nimbrel {

// One face as stored in the catalogue's `faces` table. The box is in pixels of the
// image as stored (the stored grid, whatever its EXIF orientation), truncated toward
// zero, and not clamped.
struct FaceRecord {
  std::vector<float> embedding;
  std::int64_t bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;
  double confidence = 0;
};

// An image decoded for detection: RGB pixels turned upright by the EXIF orientation
// (faces are found far more reliably the right way up), possibly at a reduced scale;
// the size of the image as stored and its orientation, to map boxes back.
struct DetectionImage {
  cv::Mat rgb;
  int full_width = 0;   // stored grid
  int full_height = 0;  // stored grid
  int orientation = 1;
};

// Decodes `path` for a detector canvas of `canvas` x `canvas`: a JPEG is decoded at the
// smallest scale (1/2, 1/4, 1/8) that is still no smaller than the image as fitted into
// the canvas, other formats averaged by whole blocks to the same bound, so that a huge
// picture is never held at full size. The pixels are turned upright. Throws ImageError
// when the file does not decode.
DetectionImage decode_for_detection(const std::string& path, int canvas);

// Face records from the pack's faces on an upright image decoded at a reduced scale:
// boxes mapped to full-size pixels of the stored grid, truncated; faces below 0.5
// dropped.
std::vector<FaceRecord> face_records(const std::vector<AnalysedFace>& faces,
                                     const DetectionImage& image);

// What detect() made of one file: the faces found in it (none, for a file without
// faces or one that cannot be decoded), or, when `retry_reason` is set, nothing yet: the
// search failed for a reason that may pass (the decode budget, a read error, models not
// loaded; see failure_can_pass) and the file should be searched again later.
struct Detection {
  std::vector<FaceRecord> faces;
  std::optional<std::string> retry_reason;
};

class FaceEngine {
 public:
  static constexpr int DET_SIZE = 640;

  explicit FaceEngine(std::filesystem::path models_dir) : models_dir_(std::move(models_dir)) {}

  // Prints "[Face] Loading model pack buffalo_sc...", chooses the providers (printing
  // the provider line), opens both models and prints "[Face] Model loaded in {s}s".
  // Throws ModelLoadError naming the file when a model is missing or unusable; the
  // engine is then not usable.
  void load();

  // The faces in the image file at `path_str`, best first. Never throws: any failure
  // prints "[Face] Greška za {file name}: {error}" and gives no faces, with the reason
  // kept as retry_reason when it may pass.
  Detection detect(const std::string& path_str);

  // The model pack; null until load() has succeeded.
  std::unique_ptr<FaceAnalysis> app;

 private:
  std::filesystem::path models_dir_;
};

}  // namespace nimbrel
