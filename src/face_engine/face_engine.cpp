/*
 * Takes one image file through decoding, detection and the mapping of boxes back to stored pixels.
 * detect() decodes the file to an upright picture, passes it to the model pack, and has
 * face_records() scale the boxes up and undo the turn; DetectionImage carries the stored size and
 * orientation that this last step needs. load() has to succeed first, since it fills the shared
 * `app`. Exceptions from decoding and detection end in detect() as an empty result.
 */
#include "face_engine/face_engine.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "common/json_text.h"
#include "face_engine/onnx_providers.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"
#include "imaging/upright.h"

namespace nimbrel {

namespace {

constexpr float MIN_CONFIDENCE = 0.5f;

// The size an image of `width` x `height` takes inside a square canvas, aspect kept.
std::pair<int, int> fitted_size(int width, int height, int canvas) {
  // With a canvas of 640, 4000x3000 fits as 640x480. A 10000x5 strip works out at 0.32 rows, which
  // truncates to 0 and is raised to 1.
  if (height > width)
    return {std::max(1, static_cast<int>(static_cast<double>(canvas) * width / height)), canvas};
  return {canvas, std::max(1, static_cast<int>(static_cast<double>(canvas) * height / width))};
}

void log_line(const std::string& line) {
  // One write per line, so that lines from other threads do not interleave with it.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

DetectionImage decode_for_detection(const std::string& path, int canvas) {
  DetectionImage out;
  {
    JpegReader reader(path);
    if (reader.is_jpeg() && reader.decodes_to_rgb()) {
      out.full_width = reader.width();
      out.full_height = reader.height();
      const auto [w, h] = fitted_size(out.full_width, out.full_height, canvas);
      const int shrink = jpeg_shrink_for(out.full_width, out.full_height, w, h);
      // Reserved before the decode and held by name until the return, so the budget stays charged
      // while the pixels are decoded and turned.
      const DecodeBudget::Reservation memory =
          DecodeBudget::process().reserve(reader.decode_bytes(shrink), "JPEG");
      out.orientation = orientation_from_exif(reader.exif_block());
      out.rgb = to_upright(reader.decode_rgb(shrink), out.orientation);
      return out;
    }
  }
  const OpenedImage opened = open_image(path);
  out.full_width = opened.width();
  out.full_height = opened.height();
  const auto [w, h] = fitted_size(out.full_width, out.full_height, canvas);
  out.orientation = orientation_of(opened.header, opened.format == ImageFormat::heif);
  out.rgb = to_upright(read_rgb8_reduced(path, opened, w, h), out.orientation);
  return out;
}

std::vector<FaceRecord> face_records(const std::vector<AnalysedFace>& faces,
                                     const DetectionImage& image) {
  const auto [upright_width, upright_height] =
      upright_size(image.full_width, image.full_height, image.orientation);
  // The factors belong to the upright axes, so boxes are scaled before stored_box() turns them. A
  // 4000x3000 file stored on its side and decoded at 1/4 is 750x1000 upright, giving sx = 3000 /
  // 750 = 4.
  const double sx = static_cast<double>(upright_width) / image.rgb.cols;
  const double sy = static_cast<double>(upright_height) / image.rgb.rows;
  std::vector<FaceRecord> records;
  for (const AnalysedFace& face : faces) {
    const DetectedFace& d = face.detection;
    // Negated so that a NaN score is dropped too.
    if (!(d.score >= MIN_CONFIDENCE)) continue;
    const PixelBox box = stored_box(PixelBox{d.x1 * sx, d.y1 * sy, d.x2 * sx, d.y2 * sy},
                                    image.orientation, image.full_width, image.full_height);
    const double x1 = box.x1, y1 = box.y1, x2 = box.x2, y2 = box.y2;
    // Converting a NaN or infinite value to an integer is undefined behaviour, so such boxes are
    // skipped before the casts.
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
      continue;
    // Truncation toward zero, also for boxes that start left of or above the image.
    const auto left = static_cast<std::int64_t>(x1), top = static_cast<std::int64_t>(y1);
    const auto right = static_cast<std::int64_t>(x2), bottom = static_cast<std::int64_t>(y2);
    FaceRecord r;
    r.embedding = face.embedding;
    r.bbox_x = left;
    r.bbox_y = top;
    // The size comes from the truncated edges: x1 = -3.7 and x2 = 20.9 give left -3, right 20 and
    // width 23, not the 24 of the untruncated difference.
    r.bbox_w = right - left;
    r.bbox_h = bottom - top;
    r.confidence = d.score;
    records.push_back(std::move(r));
  }
  return records;
}

void FaceEngine::load() {
  log_line(std::string("[Face] Loading model pack ") + FaceAnalysis::PACK + "...");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> providers = get_onnx_providers();
  auto pack = std::make_unique<FaceAnalysis>(models_dir_, providers);
  pack->prepare(0, DET_SIZE, DET_SIZE);
  // Published last, so a throw while opening or preparing the models leaves `app` as it was.
  app = std::move(pack);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  log_line("[Face] Model loaded in " + format_real(round_to(took.count(), 1)) + "s");
}

Detection FaceEngine::detect(const std::string& path_str) {
  const std::string name = std::filesystem::path(path_str).filename().string();
  Detection out;
  try {
    if (!app) throw std::logic_error("the face models are not loaded");
    const DetectionImage image = decode_for_detection(path_str, DET_SIZE);
    out.faces = face_records(app->get(image.rgb), image);
  } catch (const std::exception& e) {
    log_line("[Face] Greška za " + name + ": " + e.what());
    // Without a reason the caller takes the empty list as a finished search and stores it, so a
    // failure that may pass has to be told apart here.
    if (failure_can_pass(e)) out.retry_reason = e.what();
  } catch (...) {
    log_line("[Face] Greška za " + name + ": unknown error");
    // Nothing is known about such a failure, so it counts as one that may pass rather than as a
    // photo without faces.
    out.retry_reason = "unknown error";
  }
  return out;
}

}  // namespace nimbrel
