#include "clip_engine/clip_engine.h"

#include <torch/torch.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <opencv2/core.hpp>

#include "clip_engine/clip_network.h"
#include "clip_engine/preprocess.h"
#include "clip_engine/quality.h"
#include "clip_engine/tokenizer.h"
#include "common/json_text.h"
#include "imaging/decode_budget.h"
#include "imaging/image_io.h"
#include "imaging/jpeg_codec.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* DESCRIPTIONS[CATEGORY_COUNT] = {
    "beach, sea, ocean, sand, waves, summer vacation, swimwear",
    "mountain, hiking, snow, nature, forest, valley, peak",
    "city, street, buildings, urban, downtown, architecture",
    "food, meal, restaurant, cooking, dinner, lunch, breakfast",
    "birthday party, cake, candles, celebration, balloons",
    "wedding, bride, groom, ceremony, flowers, formal dress",
    "family, children, kids, home, living room, backyard",
    "sport, fitness, gym, running, playing, outdoor activity",
    "travel, airport, suitcase, tourism, landmark, sightseeing",
    "night, evening, dark, lights, party, bar, club",
    "nature, park, garden, flowers, trees, landscape, sunset",
    "dog, cat, pet, animal, puppy, kitten",
    "portrait, person, face, selfie, smile, indoor",
    "screenshot, phone screen, app, text message, interface",
    "document, paper, text, receipt, invoice, whiteboard",
    "car, vehicle, road trip, driving, highway",
    "baby, infant, newborn, toddler",
    "halloween, costume, pumpkin, trick or treat",
    "christmas, christmas tree, santa, gifts, winter holiday",
    "graduation, diploma, cap and gown, ceremony",
    "concert, music festival, stage, crowd, live music",
    "playground, kids playing, slide, swing, park",
    "snow, skiing, snowman, winter, sledding",
    "swimming pool, pool party, water slides",
    "school, classroom, teacher, students, backpack",
    "new year, fireworks, countdown, celebration",
    "easter, eggs, bunny, spring celebration",
};

std::array<std::string, CATEGORY_COUNT> make_prompts() {
  std::array<std::string, CATEGORY_COUNT> prompts;
  for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
    prompts[i] = std::string("a photo of ") + DESCRIPTIONS[i];
  }
  return prompts;
}

// What one image file gives before the network runs: the prepared image, or the
// reason it could not be read.
struct Prepared {
  std::optional<PreparedImage> image;
  std::string error;
  bool can_pass = false;
};

// Runs fn(i) for i in [0, n) on up to one thread per core.
template <class F>
void for_each_index(std::size_t n, F fn) {
  const std::size_t threads =
      std::min<std::size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

std::string missing_file_message(const fs::path& file) {
  return "Model file " + file.string() + " is missing; run `make models` to fetch it";
}

}  // namespace

const std::array<const char*, CATEGORY_COUNT> CATEGORY_NAMES = {
    "beach",      "mountain", "city",  "food",      "birthday",  "wedding",    "family",
    "sport",      "travel",   "night", "nature",    "pets",      "portrait",   "screenshot",
    "document",   "car",      "baby",  "halloween", "christmas", "graduation", "concert",
    "playground", "snow",     "pool",  "school",    "new_year",  "easter"};

const std::array<std::string, CATEGORY_COUNT> CATEGORY_PROMPTS = make_prompts();

std::string get_device() { return torch::cuda::is_available() ? "cuda" : "cpu"; }

std::string labels_json(const float* probabilities) {
  Json labels = Json::object();
  for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
    labels[CATEGORY_NAMES[i]] = round_to(static_cast<double>(probabilities[i]), 4);
  }
  return json_dumps(labels);
}

std::string embedding_json(const float* values, int count) {
  Json array = Json::array();
  for (int i = 0; i < count; ++i) array.push_back(static_cast<double>(values[i]));
  return json_dumps(array);
}

AnalysisResult make_analysis_result(const float* probabilities, const float* embedding, int dim,
                                    const std::optional<QualityMeasure>& quality) {
  const QualityMeasure q = quality.value_or(FALLBACK_QUALITY);
  AnalysisResult r;
  r.clip_embedding = embedding_json(embedding, dim);
  r.clip_labels = labels_json(probabilities);
  r.blur_score = round_to(q.blur_score, 2);
  r.brightness = round_to(q.brightness, 2);
  // From the unrounded measures.
  r.quality_score = compute_quality_score(q.blur_score, q.brightness, false);
  return r;
}

struct CLIPEngine::Model {
  std::unique_ptr<ClipNetwork> network;
  std::unique_ptr<ClipTokenizer> tokenizer;
  std::vector<float> text_features;  // 27 unit rows
  mutable std::atomic<std::uint64_t> batches_run{0};
};

CLIPEngine::CLIPEngine(fs::path models_dir)
    : models_dir_(std::move(models_dir)), device_(get_device()) {
  std::cout << "[CLIP] Device: " << device_ << std::endl;
}

CLIPEngine::~CLIPEngine() = default;

bool CLIPEngine::loaded() const { return model_ != nullptr; }

ClipWeightsChoice choose_clip_weights(const fs::path& models_dir) {
  const fs::path hub = models_dir / CLIP_HUB_FOLDER;
  const fs::path archive = models_dir / CLIP_ARCHIVE_FILE;
  std::error_code ec;
  const bool has_config = fs::is_regular_file(hub / CLIP_HUB_CONFIG_FILE, ec);
  const bool has_weights = fs::is_regular_file(hub / CLIP_HUB_WEIGHTS_FILE, ec);
  const bool has_archive = fs::is_regular_file(archive, ec);
  ClipWeightsChoice c;
  if (has_config && has_weights) {
    c.source = hub;
    c.note = has_archive ? "[CLIP] Weights: " + hub.string() + " (the hub's layout; " +
                               archive.filename().string() + " beside it is not used)"
                         : "[CLIP] Weights: " + hub.string() + " (the hub's layout)";
  } else if (has_archive) {
    c.source = archive;
    c.note = "[CLIP] Weights: " + archive.string() + " (TorchScript archive)";
    if (has_config || has_weights) {
      c.note += "; " + hub.string() + " is incomplete and is not used";
    }
  } else {
    // What `make models` would put in place first is what the user is told is missing.
    c.missing = hub / (has_weights ? CLIP_HUB_CONFIG_FILE : CLIP_HUB_WEIGHTS_FILE);
  }
  return c;
}

void CLIPEngine::load() {
  std::cout << "[CLIP] Loading model (ViT-B/32)..." << std::endl;
  const auto started = std::chrono::steady_clock::now();
  const ClipWeightsChoice weights = choose_clip_weights(models_dir_);
  const fs::path vocabulary = models_dir_ / CLIP_VOCABULARY_FILE;
  if (!weights.missing.empty()) throw ModelLoadError(missing_file_message(weights.missing));
  {
    std::error_code ec;
    if (!fs::is_regular_file(vocabulary, ec)) {
      throw ModelLoadError(missing_file_message(vocabulary));
    }
  }
  std::cout << weights.note << std::endl;
  const fs::path& source = weights.source;
  auto model = std::make_unique<Model>();
  try {
    model->tokenizer = std::make_unique<ClipTokenizer>(vocabulary);
    model->network = std::make_unique<ClipNetwork>(source);
    const int ctx = model->network->shape().context_length;
    if (ctx != ClipTokenizer::CONTEXT_LENGTH) {
      throw std::runtime_error(source.string() + " has a text context of " + std::to_string(ctx) +
                               " tokens where " + std::to_string(ClipTokenizer::CONTEXT_LENGTH) +
                               " are expected");
    }
    std::vector<std::int32_t> tokens;
    for (const std::string& prompt : CATEGORY_PROMPTS) {
      const auto row = model->tokenizer->tokenize(prompt);
      tokens.insert(tokens.end(), row.begin(), row.end());
    }
    model->text_features =
        model->network->encode_texts(tokens.data(), static_cast<int>(CATEGORY_COUNT));
  } catch (const ModelLoadError&) {
    throw;
  } catch (const std::exception& e) {
    throw ModelLoadError(std::string(e.what()) + "; run `make models` to fetch it again");
  }
  model_ = std::move(model);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[64];
  std::snprintf(line, sizeof line, "%.1f", seconds);
  std::cout << "[CLIP] Model loaded in " << line << "s" << std::endl;
}

int CLIPEngine::embedding_size() const { return model_->network->shape().embed_dim; }
int CLIPEngine::input_size() const { return model_->network->shape().image_size; }
const std::vector<float>& CLIPEngine::text_features() const { return model_->text_features; }

std::uint64_t CLIPEngine::batches_run() const { return model_ ? model_->batches_run.load() : 0; }

std::vector<float> CLIPEngine::encode_inputs(const float* input, int batch) const {
  ++model_->batches_run;
  return model_->network->encode_images(input, batch);
}

std::vector<float> CLIPEngine::encode_text(const std::string& text) const {
  if (!model_) throw std::logic_error("encode_text before load");
  const auto tokens = model_->tokenizer->tokenize(text);
  return model_->network->encode_texts(tokens.data(), 1);
}

std::vector<float> CLIPEngine::preprocess_file(const std::string& path) const {
  return prepare_image(path, input_size()).input;
}

std::vector<AnalysisOutcome> CLIPEngine::process_batch(
    const std::vector<std::string>& paths) const {
  if (!model_) throw std::logic_error("process_batch before load");
  const int size = input_size();
  const std::size_t per_image = 3 * static_cast<std::size_t>(size) * size;
  const std::size_t n = paths.size();
  std::vector<Prepared> prepared(n);
  for_each_index(n, [&](std::size_t i) {
    try {
      prepared[i].image = prepare_image(paths[i], size);
    } catch (const std::exception& e) {
      prepared[i].error = e.what();
      prepared[i].can_pass = failure_can_pass(e);
    }
  });

  // The readable images' inputs, packed in input order.
  std::vector<AnalysisOutcome> results(n);
  for (std::size_t i = 0; i < n; ++i) {
    results[i].error = prepared[i].error;
    results[i].can_pass = prepared[i].can_pass;
  }
  std::vector<float> inputs;
  inputs.reserve(per_image * n);
  std::size_t read = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!prepared[i].image) {
      std::cout << "[CLIP] Skip " << fs::path(paths[i]).filename().string() << ": "
                << prepared[i].error << std::endl;
      continue;
    }
    inputs.insert(inputs.end(), prepared[i].image->input.begin(), prepared[i].image->input.end());
    ++read;
  }
  if (read == 0) return results;

  const int dim = embedding_size();
  const std::vector<float> embeddings = encode_inputs(inputs.data(), static_cast<int>(read));
  std::vector<float> probabilities(read * CATEGORY_COUNT);
  {
    c10::InferenceMode guard;
    const auto image = torch::from_blob(const_cast<float*>(embeddings.data()),
                                        {static_cast<std::int64_t>(read), dim});
    const auto text = torch::from_blob(const_cast<float*>(model_->text_features.data()),
                                       {static_cast<std::int64_t>(CATEGORY_COUNT), dim});
    const auto probs = torch::softmax(torch::mm(image, text.t()) * 100.0, -1).contiguous();
    std::memcpy(probabilities.data(), probs.data_ptr<float>(),
                probabilities.size() * sizeof(float));
  }

  std::size_t row = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!prepared[i].image) continue;
    results[i].result =
        make_analysis_result(probabilities.data() + row * CATEGORY_COUNT,
                             embeddings.data() + row * dim, dim, prepared[i].image->quality);
    ++row;
  }
  return results;
}

std::optional<PreparedImage> prepare_jpeg_by_rows(const std::string& path, int size) {
  JpegReader reader(path);
  if (!reader.is_jpeg() || !reader.decodes_to_rgb()) return std::nullopt;
  const DecodeBudget::Reservation memory =
      DecodeBudget::process().reserve(reader.row_decode_bytes(), "image");
  QualityRows quality(reader.width(), reader.height());
  ClipInputRows model_input(reader.width(), reader.height(), size);
  reader.decode_rgb_rows([&](int y, const std::uint8_t* row) {
    quality.add_row(row);
    if (model_input.wants(y)) model_input.add_row(y, row);
  });
  PreparedImage out;
  out.input.resize(3 * static_cast<std::size_t>(size) * size);
  model_input.finish(out.input.data());
  out.quality = quality.finish();
  return out;
}

PreparedImage prepare_image(const std::string& path, int size) {
  if (auto by_rows = prepare_jpeg_by_rows(path, size)) return std::move(*by_rows);
  const OpenedImage opened = open_image(path);
  QualityRows quality(opened.width(), opened.height());
  ClipInputRows model_input(opened.width(), opened.height(), size);
  decode_rgb8_rows(path, opened, [&](int y, const std::uint8_t* row) {
    quality.add_row(row);
    if (model_input.wants(y)) model_input.add_row(y, row);
  });
  PreparedImage out;
  out.input.resize(3 * static_cast<std::size_t>(size) * size);
  model_input.finish(out.input.data());
  out.quality = quality.finish();
  return out;
}

}  // namespace nimbrel
