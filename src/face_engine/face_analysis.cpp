/*
 * Finds the faces in an RGB image with one ONNX model and describes each by a unit-length vector
 * of 512 floats from a second. The constructor loads both models and throws ModelLoadError when
 * their inputs or outputs lack the shape the later code indexes by. prepare() then sets the canvas
 * size that get() feeds to the detector. get() shrinks or enlarges the image onto that canvas,
 * decodes and filters the detections, maps them back to image coordinates, cuts an aligned crop
 * per face and runs all the crops through the recogniser as one batch.
 */
#include "face_engine/face_analysis.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr float MIN_SCORE = 0.5f;
constexpr float NMS_IOU = 0.4f;
constexpr int STRIDES[] = {8, 16, 32};
constexpr int ANCHORS_PER_CELL = 2;
constexpr int FACE_SIZE = 112;
constexpr std::int64_t EMBEDDING_SIZE = 512;

// One ONNX Runtime environment for the process; sessions keep a reference to it.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "nimbrel");
  return env;
}

std::string how_to_fix() { return "; run `make models` to fetch the published model files"; }

// Dimensions the model leaves open are negative and print as "?", so {-1, 3, 112, 112} becomes
// "[?,3,112,112]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ",";
    out += shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return out + "]";
}

// A session on one model file with the names and shapes of its inputs and outputs.
struct Model {
  Ort::Session session{nullptr};
  std::string file;  // as shown in messages, relative to the models folder
  std::vector<std::string> input_names, output_names;
  std::vector<std::int64_t> input_shape;

  Model(const fs::path& models_dir, const char* relative, const std::vector<std::string>& providers)
      : file(relative) {
    const fs::path path = models_dir / relative;
    std::error_code ec;
    // With the error_code overload, a path that cannot be queried counts as missing instead of
    // throwing a filesystem error.
    if (!fs::is_regular_file(path, ec))
      throw ModelLoadError("Face model " + path.string() + " is missing" + how_to_fix());
    Ort::SessionOptions options;
    // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one.
    options.SetIntraOpNumThreads(
        static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // ONNX Runtime prefers providers in the order they are appended. Names other than these two
    // are ignored, and operators that no appended provider takes run on the CPU.
    for (const std::string& p : providers) {
      if (p == "CUDAExecutionProvider") {
        OrtCUDAProviderOptions cuda{};
        options.AppendExecutionProvider_CUDA(cuda);
      } else if (p == "CoreMLExecutionProvider") {
        options.AppendExecutionProvider("CoreML", {});
      }
    }
    try {
      session = Ort::Session(ort_env(), path.c_str(), options);
    } catch (const Ort::Exception& e) {
      throw ModelLoadError("Face model " + path.string() + " cannot be loaded (" + e.what() + ")" +
                           how_to_fix());
    }
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      input_names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
      output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    if (input_names.size() != 1) wrong("it has " + std::to_string(input_names.size()) + " inputs");
    // The shape view borrows from the type info, which must outlive it.
    const Ort::TypeInfo type = session.GetInputTypeInfo(0);
    const auto info = type.GetTensorTypeAndShapeInfo();
    input_shape = info.GetShape();
    // A graph may leave its input's rank unstated; a stated one must be an RGB batch.
    if (input_shape.empty()) input_shape = {-1, -1, -1, -1};
    // The rank is tested before input_shape[1] is read. A negative channel count is open and
    // passes; a channels-last {1, 640, 640, 3} fails because 640 is not 3.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || input_shape.size() != 4 ||
        (input_shape[1] != 3 && input_shape[1] >= 0))
      wrong("its input is " + shape_text(input_shape) + ", not an RGB image batch");
  }

  [[noreturn]] void wrong(const std::string& why) const {
    throw ModelLoadError("Face model " + file + " is not the expected model: " + why +
                         how_to_fix());
  }

  // The tensor wraps `input` without copying, so the buffer must stay alive and unresized until
  // Run returns. Results come in the order of output_names, which get() relies on to tell scores,
  // boxes and landmarks apart.
  std::vector<Ort::Value> run(std::vector<float>& input, const std::vector<std::int64_t>& shape) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    std::vector<const char*> in{input_names[0].c_str()}, out;
    for (const auto& name : output_names) out.push_back(name.c_str());
    return session.Run(Ort::RunOptions{nullptr}, in.data(), &tensor, 1, out.data(), out.size());
  }
};

std::size_t element_count(const Ort::Value& v) {
  return v.GetTensorTypeAndShapeInfo().GetElementCount();
}

// Interleaved 8-bit RGB rows -> one planar float image (C, H, W) appended to `out`.
void append_planar(const cv::Mat& rgb, float mean, float scale, std::vector<float>& out) {
  const std::size_t plane = static_cast<std::size_t>(rgb.rows) * rgb.cols;
  // Starting at the current end lets get() stack several faces in one blob: the second 112x112
  // face begins at 3 * 112 * 112 = 37632.
  const std::size_t base = out.size();
  out.resize(base + 3 * plane);
  float* dst = out.data() + base;
  for (int y = 0; y < rgb.rows; ++y) {
    const unsigned char* row = rgb.ptr<unsigned char>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * rgb.cols + x;
      // Channel c fills its own plane. In a 2x2 image, the green value of the pixel at x = 0, y =
      // 1 goes to 1 * 4 + 2 = 6.
      for (int c = 0; c < 3; ++c)
        dst[c * plane + i] = (static_cast<float>(row[3 * x + c]) - mean) * scale;
    }
  }
}

}  // namespace

struct FaceAnalysis::Sessions {
  Model detector;
  Model recogniser;
};

FaceAnalysis::FaceAnalysis(const fs::path& models_dir, const std::vector<std::string>& providers)
    : sessions_(
          std::make_unique<Sessions>(Sessions{Model(models_dir, DETECTOR_FILE, providers),
                                              Model(models_dir, RECOGNISER_FILE, providers)})) {
  const Model& det = sessions_->detector;
  // get() indexes outputs 0 to 8, three kinds for each of three strides, so any other count must
  // stop here.
  if (det.output_names.size() != 9)
    det.wrong("it has " + std::to_string(det.output_names.size()) +
              " outputs, not scores, boxes and landmarks for three strides");
  Model& rec = sessions_->recogniser;
  const auto& s = rec.input_shape;
  if ((s[2] >= 0 && s[2] != FACE_SIZE) || (s[3] >= 0 && s[3] != FACE_SIZE))
    rec.wrong("its input is " + shape_text(s) + ", not 112x112 faces");
  if (rec.output_names.size() != 1) rec.wrong("it has more than one output");
  const Ort::TypeInfo type = rec.session.GetOutputTypeInfo(0);
  const auto out = type.GetTensorTypeAndShapeInfo().GetShape();
  // Only the width of a row is fixed; the batch dimension out[0] is left unchecked because the
  // number of faces varies per image.
  if (out.size() != 2 || out[1] != EMBEDDING_SIZE)
    rec.wrong("its output is " + shape_text(out) + ", not 512 values per face");
}

// Defined here, where Sessions is a complete type, so that the owning pointer can delete it.
FaceAnalysis::~FaceAnalysis() = default;

void FaceAnalysis::prepare(int /*ctx_id*/, int det_width, int det_height) {
  // 32 is the largest stride, so a multiple of it divides into whole cells at every stride: 640
  // gives 80, 40 and 20 cells.
  if (det_width % 32 != 0 || det_height % 32 != 0 || det_width <= 0 || det_height <= 0)
    throw std::invalid_argument("detection size must be a positive multiple of 32");
  // Shapes run batch, channels, height, width, so s[2] is compared with the height. Both checks
  // precede the assignments, and a rejected size leaves the previous one in force.
  const auto& s = sessions_->detector.input_shape;
  if ((s[2] >= 0 && s[2] != det_height) || (s[3] >= 0 && s[3] != det_width))
    sessions_->detector.wrong("its input is " + shape_text(s) + ", not " +
                              std::to_string(det_width) + "x" + std::to_string(det_height));
  det_width_ = det_width;
  det_height_ = det_height;
}

std::vector<AnalysedFace> FaceAnalysis::get(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3)
    throw std::invalid_argument("expected 8-bit RGB pixels");
  // Aspect kept, into the top-left corner of the canvas; the same scale serves both axes.
  const double image_ratio = static_cast<double>(rgb.rows) / rgb.cols;
  const double canvas_ratio = static_cast<double>(det_height_) / det_width_;
  int new_w, new_h;
  // The side that fills the canvas first sets the scale. On a 640x640 canvas, an image 4000 wide
  // and 3000 high has ratio 0.75, giving 640x480 and det_scale 0.16.
  if (image_ratio > canvas_ratio) {
    new_h = det_height_;
    new_w = static_cast<int>(new_h / image_ratio);
  } else {
    new_w = det_width_;
    new_h = static_cast<int>(new_w * image_ratio);
  }
  // A very thin image can truncate to 0: 1 pixel wide and 5000 high gives 640 / 5000, and resize
  // needs at least one pixel.
  new_w = std::max(1, new_w);
  new_h = std::max(1, new_h);
  const double det_scale = static_cast<double>(new_h) / rgb.rows;
  cv::Mat canvas = cv::Mat::zeros(det_height_, det_width_, CV_8UC3);
  // `corner` is a view into the canvas. It already has the size and type resize() wants, so the
  // pixels land in the canvas itself and the rest stays black.
  cv::Mat corner = canvas(cv::Rect(0, 0, new_w, new_h));
  cv::resize(rgb, corner, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);

  std::vector<float> blob;
  blob.reserve(3 * static_cast<std::size_t>(det_width_) * det_height_);
  append_planar(canvas, 127.5f, 1.0f / 128.0f, blob);
  auto outs = sessions_->detector.run(blob, {1, 3, det_height_, det_width_});

  std::vector<DetectedFace> found;
  // Outputs 0-2 are scores, 3-5 boxes and 6-8 landmarks, each in the order of STRIDES. At 640x640,
  // stride 8 has 80 * 80 * 2 = 12800 scores, hence 51200 box values and 128000 landmark values.
  // The pointers in `so` borrow from `outs`.
  for (int k = 0; k < 3; ++k) {
    StrideOutputs so;
    so.stride = STRIDES[k];
    so.count = element_count(outs[k]);
    if (element_count(outs[k + 3]) != 4 * so.count || element_count(outs[k + 6]) != 10 * so.count)
      throw std::runtime_error("face detector outputs do not line up");
    so.scores = outs[k].GetTensorData<float>();
    so.distances = outs[k + 3].GetTensorData<float>();
    so.landmarks = outs[k + 6].GetTensorData<float>();
    auto faces = decode_scrfd(so, det_width_, det_height_, ANCHORS_PER_CELL, MIN_SCORE);
    found.insert(found.end(), faces.begin(), faces.end());
  }
  // The image sits at the canvas origin, so dividing by the scale is enough, with no offset: x =
  // 320 at scale 0.16 becomes 2000.
  for (DetectedFace& f : found) {
    const auto back = [det_scale](float& v) { v = static_cast<float>(v / det_scale); };
    back(f.x1), back(f.y1), back(f.x2), back(f.y2);
    for (float& v : f.landmarks) back(v);
  }
  // Run once over all strides together, since the same face may be detected at more than one.
  found = suppress_overlaps(std::move(found), NMS_IOU);

  std::vector<AnalysedFace> result;
  // Without faces there is no batch to give the recogniser.
  if (found.empty()) return result;
  std::vector<float> faces_blob;
  for (const DetectedFace& f : found) {
    AnalysedFace a;
    a.detection = f;
    // The landmarks are in image coordinates by now, so the crop is sampled from the
    // full-resolution image and not from the resized canvas.
    a.alignment = estimate_similarity(f.landmarks, ARCFACE_TEMPLATE);
    // `m` borrows the numbers in a.alignment, so it must be used before `a` is moved into the
    // result. warpAffine takes it as the map from image to crop and inverts it itself.
    const cv::Mat m(2, 3, CV_64F, a.alignment.data());
    cv::Mat aligned;
    cv::warpAffine(rgb, aligned, m, cv::Size(FACE_SIZE, FACE_SIZE), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    // The scale differs from the detector's: here 0 and 255 map to -1 and 1, there to about -0.996
    // and 0.996.
    append_planar(aligned, 127.5f, 1.0f / 127.5f, faces_blob);
    result.push_back(std::move(a));
  }
  const auto n = static_cast<std::int64_t>(result.size());
  auto emb = sessions_->recogniser.run(faces_blob, {n, 3, FACE_SIZE, FACE_SIZE});
  // Checked before the raw pointer is read; row i of the output belongs to result[i].
  if (element_count(emb[0]) != static_cast<std::size_t>(n * EMBEDDING_SIZE))
    throw std::runtime_error("face recogniser gave an output of unexpected size");
  const float* values = emb[0].GetTensorData<float>();
  for (std::int64_t i = 0; i < n; ++i) {
    const float* v = values + i * EMBEDDING_SIZE;
    double norm = 0;
    for (std::int64_t j = 0; j < EMBEDDING_SIZE; ++j) norm += static_cast<double>(v[j]) * v[j];
    norm = std::sqrt(norm);
    // Written as !(norm > 0) so that NaN fails too, as does an all-zero row. One such row fails
    // the whole call, so no partial result is returned.
    if (!(norm > 0) || !std::isfinite(norm))
      throw std::runtime_error("face recogniser gave an embedding without direction");
    auto& e = result[i].embedding;
    e.resize(EMBEDDING_SIZE);
    // At unit length, the dot product of two embeddings is their cosine similarity.
    for (std::int64_t j = 0; j < EMBEDDING_SIZE; ++j) e[j] = static_cast<float>(v[j] / norm);
  }
  return result;
}

}  // namespace nimbrel
