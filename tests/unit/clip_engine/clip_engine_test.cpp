// The scene classifier on the small stand-in CLIP archive, against the values the
// publisher's own model, preprocessing and tokenizer computed for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <opencv2/core.hpp>
#include <vips/vips8>

#include "clip_engine/clip_network.h"
#include "clip_engine/quality.h"
#include "clip_fixture.h"
#include "common/json_text.h"
#include "imaging/image_io.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

using test::TinyClip;

class ClipEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tiny_ = new std::optional<TinyClip>(TinyClip::find());
    if (!*tiny_) return;
    dir_ = new test::TempDir();
    (*tiny_)->fill_models(dir_->path() / "models");
    ::testing::internal::CaptureStdout();
    engine_ = new CLIPEngine(dir_->path() / "models");
    try {
      engine_->load();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    log_ = new std::string(::testing::internal::GetCapturedStdout());
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete dir_;
    delete tiny_;
    delete log_;
  }
  void SetUp() override {
    if (!*tiny_) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  }
  const TinyClip& tiny() const { return **tiny_; }
  const Json& expected() const { return tiny().expected; }
  fs::path image(const std::string& name) const { return tiny().images / name; }
  const fs::path& scratch() const { return dir_->path(); }

  static std::optional<TinyClip>* tiny_;
  static test::TempDir* dir_;
  static CLIPEngine* engine_;
  static std::string* log_;
};

std::optional<TinyClip>* ClipEngineTest::tiny_ = nullptr;
test::TempDir* ClipEngineTest::dir_ = nullptr;
CLIPEngine* ClipEngineTest::engine_ = nullptr;
std::string* ClipEngineTest::log_ = nullptr;

TEST_F(ClipEngineTest, LoadsAndLogsAsDocumented) {
  EXPECT_EQ(engine_->device(), "cpu");
  const std::string archive = (scratch() / "models" / CLIP_ARCHIVE_FILE).string();
  EXPECT_EQ(log_->rfind("[CLIP] Device: cpu\n[CLIP] Loading model (ViT-B/32)...\n[CLIP] Weights: " +
                            archive + " (TorchScript archive)\n[CLIP] Model loaded in ",
                        0),
            0u)
      << *log_;
  EXPECT_EQ(engine_->embedding_size(), 64);
  EXPECT_EQ(engine_->input_size(), 224);
}

TEST_F(ClipEngineTest, TextFeaturesMatchTheReference) {
  const auto& got = engine_->text_features();
  ASSERT_EQ(got.size(), 27u * 64u);
  for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
    const auto want = test::floats_of(expected()["text_features"][i]);
    EXPECT_LE(test::max_abs_diff(got.data() + i * 64, want), 1e-5) << CATEGORY_NAMES[i];
  }
  // The public text encoder gives the same row for the same prompt.
  const auto pets = engine_->encode_text(CATEGORY_PROMPTS[11]);
  EXPECT_LE(test::max_abs_diff(pets.data(), test::floats_of(expected()["text_features"][11])),
            1e-5);
}

TEST_F(ClipEngineTest, NetworkAloneOnTheSeededInput) {
  const std::vector<float> input = seeded_normal(7, 2 * 3 * 224 * 224);
  const auto first = test::floats_of(expected()["fixed_input"]["first_values"]);
  EXPECT_LE(test::max_abs_diff(input.data(), first), 1e-6);
  const std::vector<float> got = engine_->encode_inputs(input.data(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto want = test::floats_of(expected()["fixed_input"]["embeddings"][i]);
    EXPECT_LE(test::max_abs_diff(got.data() + i * 64, want), 1e-5);
    EXPECT_GE(
        test::cosine(std::vector<float>(got.begin() + i * 64, got.begin() + (i + 1) * 64), want),
        0.999999);
  }
}

TEST_F(ClipEngineTest, PreprocessingMatchesThePublishers) {
  for (const char* name : {"astronaut.png", "chelsea.png"}) {
    SCOPED_TRACE(name);
    const std::vector<float> got = engine_->preprocess_file(image(name).string());
    const std::string raw = test::read_file(tiny().tiny / (std::string(name) + ".input.f32"));
    ASSERT_EQ(raw.size(), got.size() * sizeof(float));
    std::vector<float> want(got.size());
    std::memcpy(want.data(), raw.data(), raw.size());
    std::size_t close = 0;
    for (std::size_t i = 0; i < got.size(); ++i) close += std::abs(got[i] - want[i]) <= 0.016f;
    EXPECT_GE(double(close) / got.size(), 0.99);
    // Pillow's arithmetic is reproduced exactly, so in fact every value agrees.
    EXPECT_LE(test::max_abs_diff(got.data(), want), 1e-6);
    const auto means = expected()["images"][name]["input_mean_per_channel"];
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int i = 0; i < 224 * 224; ++i) sum += got[c * 224 * 224 + i];
      EXPECT_NEAR(sum / (224 * 224), means[c].get<double>(), 1e-5);
    }
  }
}

// The analysis of one image against the reference: embedding, labels and quality.
void expect_reference(const AnalysisResult& r, const Json& want, const fs::path& file) {
  const Json labels = json_parse(r.clip_labels);
  ASSERT_EQ(labels.size(), CATEGORY_COUNT);
  std::size_t i = 0;
  for (const auto& [key, value] : labels.items()) {
    EXPECT_EQ(key, CATEGORY_NAMES[i++]);
    EXPECT_NEAR(value.get<double>(), want["labels"][key].get<double>(), 1e-4) << key;
    EXPECT_EQ(value.get<double>(), round_to(value.get<double>(), 4));
  }
  std::vector<float> embedding;
  double squares = 0;
  for (const auto& v : json_parse(r.clip_embedding)) {
    const double d = v.get<double>();
    EXPECT_EQ(d, double(float(d)));  // widened from single precision, exactly
    embedding.push_back(float(d));
    squares += d * d;
  }
  EXPECT_NEAR(squares, 1.0, 1e-5);
  EXPECT_GE(test::cosine(embedding, test::floats_of(want["embedding"])), 0.99999);
  const vips::VImage rgb = read_rgb8(file.string());
  const cv::Mat mat(rgb.height(), rgb.width(), CV_8UC3, const_cast<void*>(rgb.data()));
  const QualityMeasure q = compute_quality(mat);
  EXPECT_EQ(r.blur_score, round_to(q.blur_score, 2));
  EXPECT_EQ(r.brightness, round_to(q.brightness, 2));
  EXPECT_EQ(r.quality_score, compute_quality_score(q.blur_score, q.brightness, false));
}

TEST_F(ClipEngineTest, BatchWithABrokenMiddleFile) {
  test::write_file(scratch() / "broken.jpg", "\xff\xd8\xff\xe0 not really");
  const std::vector<std::string> paths = {image("astronaut.png").string(),
                                          (scratch() / "broken.jpg").string(),
                                          image("chelsea.png").string()};
  ::testing::internal::CaptureStdout();
  const auto results = engine_->process_batch(paths);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_NE(log.find("[CLIP] Skip broken.jpg: "), std::string::npos) << log;
  expect_reference(*results[0], expected()["images"]["astronaut.png"], image("astronaut.png"));
  expect_reference(*results[2], expected()["images"]["chelsea.png"], image("chelsea.png"));
  // Analysed alone, each image gets the same values as inside the batch.
  const auto alone = engine_->process_batch({paths[2]});
  ASSERT_TRUE(alone[0]);
  EXPECT_GE(test::cosine(test::floats_of(json_parse(alone[0]->clip_embedding)),
                         test::floats_of(json_parse(results[2]->clip_embedding))),
            0.999999);
}

TEST_F(ClipEngineTest, NothingReadableRunsNoModel) {
  test::write_file(scratch() / "empty.png", "");
  test::write_file(scratch() / "text.jpg", "hello");
  const auto before = engine_->batches_run();
  ::testing::internal::CaptureStdout();
  const auto results =
      engine_->process_batch({(scratch() / "empty.png").string(), (scratch() / "text.jpg").string(),
                              (scratch() / "absent.png").string(), scratch().string()});
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_FALSE(r);
  // Of these, only a file that is not there may read another time.
  EXPECT_EQ((std::vector<bool>{results[0].can_pass, results[1].can_pass, results[2].can_pass,
                               results[3].can_pass}),
            (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(engine_->batches_run(), before);
  EXPECT_NE(log.find("[CLIP] Skip absent.png: "), std::string::npos) << log;
  EXPECT_TRUE(engine_->process_batch({}).empty());
}

// Writes `image` as PNG and returns the analysis of that file.
AnalysisResult analyse(const CLIPEngine& engine, const fs::path& file, const std::string& bytes) {
  test::write_file(file, bytes);
  ::testing::internal::CaptureStdout();
  auto r = engine.process_batch({file.string()});
  ::testing::internal::GetCapturedStdout();
  if (!r[0]) throw std::runtime_error("not analysed: " + file.string());
  return *r[0];
}

void expect_same(const AnalysisResult& a, const AnalysisResult& b) {
  EXPECT_EQ(a.clip_embedding, b.clip_embedding);
  EXPECT_EQ(a.clip_labels, b.clip_labels);
  EXPECT_EQ(a.blur_score, b.blur_score);
  EXPECT_EQ(a.brightness, b.brightness);
  EXPECT_EQ(a.quality_score, b.quality_score);
}

TEST_F(ClipEngineTest, OtherPixelFormatsAreAnalysedAsRgb) {
  const vips::VImage rgb = test::textured_rgb(300, 200, 4);
  const AnalysisResult plain = analyse(*engine_, scratch() / "plain.png", test::png_bytes(rgb));
  // Alpha is dropped, not blended: the same as without it.
  const vips::VImage rgba = rgb.bandjoin(rgb.extract_band(0) / 3).cast(VIPS_FORMAT_UCHAR);
  expect_same(analyse(*engine_, scratch() / "alpha.png", test::png_bytes(rgba)), plain);
  // 16 bits per sample holding the same picture.
  const vips::VImage wide =
      (rgb.cast(VIPS_FORMAT_USHORT) * 257)
          .cast(VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  expect_same(analyse(*engine_, scratch() / "wide.png", test::png_bytes(wide)), plain);
  // Grey: as the same grey written out as RGB.
  const vips::VImage grey = rgb.extract_band(1).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  const vips::VImage grey3 =
      grey.bandjoin({grey, grey})
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  expect_same(analyse(*engine_, scratch() / "grey.png", test::png_bytes(grey)),
              analyse(*engine_, scratch() / "grey3.png", test::png_bytes(grey3)));
  // A palette image of few colours: as its colours written out as RGB.
  const vips::VImage flat = (rgb / 64).cast(VIPS_FORMAT_UCHAR) * 64;
  const std::string palette_png = [&] {
    void* buf = nullptr;
    size_t len = 0;
    flat.cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(
            ".png", &buf, &len,
            vips::VImage::option()->set("palette", true)->set("Q", 100)->set("dither", 0.0));
    std::string s(static_cast<char*>(buf), len);
    g_free(buf);
    return s;
  }();
  ASSERT_EQ(palette_png[25], 3) << "libvips wrote no palette PNG";  // colour type: indexed
  expect_same(
      analyse(*engine_, scratch() / "palette.png", palette_png),
      analyse(*engine_, scratch() / "flat.png", test::png_bytes(flat.cast(VIPS_FORMAT_UCHAR))));
}

TEST_F(ClipEngineTest, ExifRotatedPhotoIsAnalysedAsStored) {
  const std::string jpeg = test::jpeg_bytes(test::textured_rgb(320, 160, 9));
  using B = test::ExifBuilder;
  const std::string rotated =
      test::with_exif_segment(jpeg, B().shorts(B::ifd0, 0x0112, {6}).build());
  expect_same(analyse(*engine_, scratch() / "rotated.jpg", rotated),
              analyse(*engine_, scratch() / "upright.jpg", jpeg));
}

TEST_F(ClipEngineTest, FailedQualityMeasureFallsBack) {
  std::vector<float> probs(CATEGORY_COUNT, 0.0f);
  probs[3] = 0.99996f;
  probs[4] = 0.00004f;
  const std::vector<float> unit = {0.6f, 0.8f};
  const AnalysisResult r = make_analysis_result(probs.data(), unit.data(), 2, std::nullopt);
  EXPECT_EQ(r.blur_score, 100.0);
  EXPECT_EQ(r.brightness, 128.0);
  EXPECT_EQ(r.quality_score, 40.0);
  EXPECT_EQ(r.clip_embedding, "[0.6000000238418579, 0.800000011920929]");
  EXPECT_EQ(r.clip_labels.substr(0, 63),
            R"({"beach": 0.0, "mountain": 0.0, "city": 0.0, "food": 1.0, "birt)");
  EXPECT_NE(r.clip_labels.find(R"("birthday": 0.0, "wedding")"), std::string::npos);
  EXPECT_EQ(r.clip_labels.substr(r.clip_labels.size() - 14), R"("easter": 0.0})");
}

TEST(ClipEngineLoad, MissingOrDamagedModelsNameTheFileAndTheCommand) {
  const auto tiny = TinyClip::find();
  if (!tiny) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string says;
  };
  const fs::path archive = tiny->tiny / CLIP_ARCHIVE_FILE;
  ClipShape odd = vit_b32_shape();
  odd.vision_width = 96, odd.vision_layers = 1, odd.text_width = 64, odd.text_layers = 1,
  odd.embed_dim = 8, odd.vocab_size = 49408;
  ClipShape small = odd;
  small.vision_width = 64;
  const Case cases[] = {
      // Neither layout: what `make models` fetches is named.
      {"no weights", [&](const fs::path& m) { fs::remove(m / CLIP_ARCHIVE_FILE); },
       "clip-vit-base-patch32/model.safetensors is missing"},
      {"no vocabulary", [&](const fs::path& m) { fs::remove(m / CLIP_VOCABULARY_FILE); },
       "bpe_simple_vocab_16e6.txt.gz is missing"},
      {"truncated archive",
       [&](const fs::path& m) {
         const std::string bytes = test::read_file(archive);
         test::write_file(m / CLIP_ARCHIVE_FILE, bytes.substr(0, bytes.size() / 3));
       },
       "ViT-B-32.pt is not a readable model archive"},
      {"truncated vocabulary",
       [&](const fs::path& m) {
         const std::string bytes = test::read_file(m / CLIP_VOCABULARY_FILE);
         test::write_file(m / CLIP_VOCABULARY_FILE, bytes.substr(0, 1000));
       },
       "bpe_simple_vocab_16e6.txt.gz is damaged"},
      {"missing parameter",
       [&](const fs::path& m) {
         write_random_archive(m / CLIP_ARCHIVE_FILE, small, 1, "visual.ln_post.bias");
       },
       "lacks the parameter visual.ln_post.bias"},
      {"wrong width",
       [&](const fs::path& m) { write_random_archive(m / CLIP_ARCHIVE_FILE, odd, 1); },
       "width 96 is not a multiple of 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path models = dir / c.name;
    tiny->fill_models(models);
    c.make(models);
    ::testing::internal::CaptureStdout();
    CLIPEngine engine(models);
    try {
      engine.load();
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("make models"), std::string::npos) << e.what();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(engine.loaded());
  }
}

}  // namespace
}  // namespace nimbrel
