// The scene classifier: CLIP ViT-B/32 with OpenAI's weights compares each photo with
// 27 fixed prompts and turns the similarities into one probability per category; with
// them come the photo's unit image embedding and its quality measures.
//
// An engine starts with its device chosen and no model; load() reads the models folder
// and encodes the prompts once; after that the engine never changes, and process_batch
// and encode_text may be called from any thread, also at once. Both block: run them on
// a worker thread. Nothing here includes LibTorch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip_engine/hub_config.h"
#include "clip_engine/quality.h"
#include "common/errors.h"
#include "database/catalogue.h"

namespace nimbrel {

inline constexpr std::size_t CATEGORY_COUNT = 27;
// The scene categories in table order: this order fixes the order of the stored
// scores and settles ties for a photo's top category.
extern const std::array<const char*, CATEGORY_COUNT> CATEGORY_NAMES;
// "a photo of {description}" for each category, in the same order.
extern const std::array<std::string, CATEGORY_COUNT> CATEGORY_PROMPTS;

// The model files inside a models folder: the weights in the hub's layout (the folder
// CLIP_HUB_FOLDER, see hub_config.h) or the older TorchScript archive, and the tokenizer.
inline constexpr const char* CLIP_ARCHIVE_FILE = "ViT-B-32.pt";
inline constexpr const char* CLIP_VOCABULARY_FILE = "bpe_simple_vocab_16e6.txt.gz";

// Which of the weights in a models folder load: the hub's folder when it holds both its
// files, else the archive. `note` is the log line that says which (and what beside it is
// passed over); `missing` names the file to fetch when neither is there.
struct ClipWeightsChoice {
  std::filesystem::path source;
  std::string note;
  std::filesystem::path missing;
};
ClipWeightsChoice choose_clip_weights(const std::filesystem::path& models_dir);

// "cuda" when a CUDA device is available, else "cpu" (this build has no Apple GPU path).
std::string get_device();

// One photo's analysis: the five catalogue values.
using AnalysisResult = PhotoAnalysis;

// What process_batch made of one photo: its analysis, or why there is none. Reads like
// an optional analysis. A photo without one is done for good only when its file cannot
// be decoded; when `can_pass` is set the failure lay elsewhere (the decode budget, a
// read error, memory) and the photo is to be tried again by a later run.
struct AnalysisOutcome {
  std::optional<AnalysisResult> result;
  std::string error;
  bool can_pass = false;

  explicit operator bool() const { return result.has_value(); }
  const AnalysisResult& operator*() const { return *result; }
  const AnalysisResult* operator->() const { return &*result; }
};

class CLIPEngine {
 public:
  // Chooses the device and prints "[CLIP] Device: {device}"; no model work.
  explicit CLIPEngine(std::filesystem::path models_dir);
  ~CLIPEngine();
  CLIPEngine(const CLIPEngine&) = delete;
  CLIPEngine& operator=(const CLIPEngine&) = delete;

  const std::string& device() const { return device_; }
  bool loaded() const;

  // Loads the network and the tokenizer from the models folder and encodes the 27
  // prompts. Throws ModelLoadError; the engine must then not be used.
  void load();

  // One entry per path, in input order: the path's analysis, or the reason there is
  // none when its image could not be read ("[CLIP] Skip {name}: {error}" is printed
  // then). Images are decoded, measured and reduced to the model's input one per thread
  // at a time, row by row (see prepare_image), so no decoded image is held beyond what
  // its decoder needs, and that is reserved from the decode budget; the network then
  // runs once over the whole batch. When no image can be read the network is not run.
  // A failure of the network itself is thrown and nothing is returned.
  std::vector<AnalysisOutcome> process_batch(const std::vector<std::string>& paths) const;

  // The unit-length text embedding of `text`, tokenised as the prompts are (a text too
  // long for the context is cut). For text-to-photo search against clip_embedding.
  std::vector<float> encode_text(const std::string& text) const;

  // The 27 unit-length prompt embeddings, row-major (27 x embedding size).
  const std::vector<float>& text_features() const;

  // The embeddings of already-normalised input tensors (batch x 3 x S x S), without
  // preprocessing; unit rows, row-major. For tests and the benchmark.
  std::vector<float> encode_inputs(const float* input, int batch) const;

  // The model's input for one image file (3 x S x S floats), as process_batch computes
  // it. Throws ImageError for an unreadable file.
  std::vector<float> preprocess_file(const std::string& path) const;

  // How many times the network has run on a batch of images.
  std::uint64_t batches_run() const;

  int embedding_size() const;
  int input_size() const;

 private:
  struct Model;
  std::filesystem::path models_dir_;
  std::string device_;
  std::unique_ptr<Model> model_;  // null until load() succeeds
};

// One image file made ready for the network: its model input (3 x size x size floats,
// channel first) and its quality measure (nullopt when measuring failed).
struct PreparedImage {
  std::vector<float> input;
  std::optional<QualityMeasure> quality;
};

// Decodes `path` at full size, measures it and makes its model input, row by row as the
// decoder hands them over: JPEGs that libjpeg turns into RGB by itself (nearly every
// photo) through prepare_jpeg_by_rows, other files through libvips. Throws ImageError
// for an unreadable file.
PreparedImage prepare_image(const std::string& path, int size);

// For a JPEG that libjpeg decodes to RGB by itself: the same result, computed row by row
// as the file is decoded, so that the decoded image is never held. nullopt, with nothing
// decoded, for any other file.
std::optional<PreparedImage> prepare_jpeg_by_rows(const std::string& path, int size);

// The label-score JSON text: the 27 keys in table order, each probability rounded to 4
// decimals. `probabilities` holds 27 values.
std::string labels_json(const float* probabilities);
// The embedding JSON text: each single-precision value widened exactly to a double.
std::string embedding_json(const float* values, int count);

// The quality values used when the measure itself fails.
inline constexpr QualityMeasure FALLBACK_QUALITY{100.0, 128.0};

// One photo's analysis from its 27 probabilities, its unit embedding and its quality
// measures (nullopt when measuring failed: FALLBACK_QUALITY then, quality score 40.0).
AnalysisResult make_analysis_result(const float* probabilities, const float* embedding, int dim,
                                    const std::optional<QualityMeasure>& quality);

}  // namespace nimbrel
