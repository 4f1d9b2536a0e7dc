// The face detector on the real SCRFD detector and the stand-in recogniser, compared with
// outputs computed by the publishers' reference code; model load failures; bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "common/json_text.h"
#include "face_engine/face_engine.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "imaging/upright.h"
#include "shared_models.h"

namespace nimbrel {
namespace {

using test::fs::path;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string slurp_png(const vips::VImage& image) { return test::png_bytes(image); }

// Walks `a` and reads `b` at the same positions, so a shorter `b` throws from at(). An all-zero
// vector makes the result NaN, which fails any EXPECT_GE.
double cosine(const std::vector<float>& a, const Json& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double y = b.at(i).get<double>();
    // The casts make the squares double products; a plain a[i] * a[i] would be rounded to float
    // before it is added.
    dot += a[i] * y, na += double(a[i]) * a[i], nb += y * y;
  }
  return dot / std::sqrt(na * nb);
}

// The models are loaded once for the suite and every test shares that engine through the static
// pointers. A failed load is kept as text and raised again in SetUp, so each test fails with the
// real reason. Each test also gets a scratch folder of its own.
class FaceEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new path(test::shared_dir());
    // Without the shared folder the engine stays null; SetUp then skips each test before its body
    // can touch it.
    if (shared_->empty()) return;
    models_ = new test::TestModelsDir(*shared_);
    engine_ = new FaceEngine(models_->path());
    try {
      engine_->load();
    } catch (const std::exception& e) {
      load_error_ = new std::string(e.what());
    }
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete models_;
    delete shared_;
    delete load_error_;
    // SetUpTestSuite writes this pointer only on failure, so a stale value would make SetUp fail
    // if the suite were set up again, as under --gtest_repeat.
    load_error_ = nullptr;
    engine_ = nullptr, models_ = nullptr, shared_ = nullptr;
  }
  void SetUp() override {
    if (shared_->empty()) GTEST_SKIP() << test::NO_SHARED_MODELS;
    // The message is evaluated only when the comparison fails, which is when the pointer is not
    // null.
    ASSERT_EQ(load_error_, nullptr) << *load_error_;
    scratch_ =
        temp_ / ("faces-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::fs::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip, when scratch_ is still empty. The error_code overload keeps
    // a failed removal from throwing out of the test.
    if (!scratch_.empty()) test::fs::remove_all(scratch_, ec);
  }
  path images() const { return *shared_ / "test-models/images"; }
  // One JSON object per line, blank lines passed over. If the file cannot be opened the list is
  // empty: the size check or at(0) in the tests then fails.
  std::vector<Json> expected() const {
    std::vector<Json> out;
    std::ifstream in(*shared_ / "test-models/faces-expected.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json_parse(line));
    return out;
  }

  static inline path* shared_ = nullptr;
  static inline test::TestModelsDir* models_ = nullptr;
  static inline FaceEngine* engine_ = nullptr;
  static inline std::string* load_error_ = nullptr;
  path temp_ = test::fs::temp_directory_path();
  path scratch_;
};

TEST_F(FaceEngineTest, DetectMatchesTheReferenceOutputs) {
  const auto cases = expected();
  // Without this check an absent or empty expectations file would let the loop pass having
  // compared nothing.
  ASSERT_EQ(cases.size(), 2u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("image").get<std::string>());
    const path image = images() / c.at("image").get<std::string>();
    ::testing::internal::CaptureStdout();
    const auto records = engine_->detect(image.string()).faces;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no faces is not a failure
    const Json& faces = c.at("faces");
    // Faces are paired by index below, so the count must match first and the detector must return
    // them in the reference order.
    ASSERT_EQ(records.size(), faces.size());
    // The pack's own view: landmarks and the alignment onto the template.
    const DetectionImage decoded = decode_for_detection(image.string(), FaceEngine::DET_SIZE);
    const auto analysed = engine_->app->get(decoded.rgb);
    ASSERT_EQ(analysed.size(), faces.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Json& want = faces[i];
      const FaceRecord& got = records[i];
      const auto& box = want.at("box");
      const DetectedFace& d = analysed[i].detection;
      // These corners are in pixels of decoded.rgb and are compared unscaled with the reference,
      // while the record's box below has been through detect()'s conversion to whole pixels.
      EXPECT_NEAR(d.x1, box[0].get<double>(), 2.0);
      EXPECT_NEAR(d.y1, box[1].get<double>(), 2.0);
      EXPECT_NEAR(d.x2, box[2].get<double>(), 2.0);
      EXPECT_NEAR(d.y2, box[3].get<double>(), 2.0);
      EXPECT_NEAR(got.bbox_x, want.at("bbox_x").get<double>(), 2.0);
      EXPECT_NEAR(got.bbox_y, want.at("bbox_y").get<double>(), 2.0);
      EXPECT_NEAR(got.bbox_w, want.at("bbox_w").get<double>(), 2.0);
      EXPECT_NEAR(got.bbox_h, want.at("bbox_h").get<double>(), 2.0);
      EXPECT_NEAR(got.confidence, want.at("confidence").get<double>(), 0.01);
      // Five points stored as x, y pairs: point 3 is at landmarks[6] and landmarks[7].
      for (int p = 0; p < 5; ++p) {
        EXPECT_NEAR(d.landmarks[2 * p], want["landmarks"][p][0].get<double>(), 2.0);
        EXPECT_NEAR(d.landmarks[2 * p + 1], want["landmarks"][p][1].get<double>(), 2.0);
      }
      // The transform is a 2x3 matrix stored by rows. For r = 1, m[3] and m[4] are the rotation
      // and scale terms, held to 0.01, and m[5] is the shift in pixels, held to 2.
      const Affine& m = analysed[i].alignment;
      const Json& wm = want.at("alignment_matrix");
      for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(m[3 * r + k], wm[r][k].get<double>(), 0.01);
        EXPECT_NEAR(m[3 * r + 2], wm[r][2].get<double>(), 2.0);
      }
      ASSERT_EQ(got.embedding.size(), 512u);
      EXPECT_GE(cosine(got.embedding, want.at("embedding")), 0.99);
      // cosine() divides by the lengths and so cannot see a wrong scale; the sum of squares checks
      // that the stored embedding has length one.
      double norm = 0;
      for (float v : got.embedding) norm += double(v) * v;
      EXPECT_NEAR(norm, 1.0, 1e-5);
    }
  }
}

TEST_F(FaceEngineTest, BoxesOfAReducedJpegDecodeAreInFullImagePixels) {
  // The astronaut enlarged 4x to 2048x2048 and stored as JPEG is decoded at half size
  // for the 640 canvas; its face must come back at four times the reference box.
  const Json want = expected().at(0).at("faces").at(0);
  const path jpeg = scratch_ / "astronaut-large.jpg";
  init_vips();
  vips::VImage::new_from_file((images() / "astronaut.png").c_str())
      .resize(4.0)
      .jpegsave(jpeg.c_str(), vips::VImage::option()->set("Q", 95));
  // Decoding here as well proves that the reduced path is really taken: 2048 halved is 1024, while
  // a quarter would be 512, less than the 640 canvas. The factor of two must then be undone by
  // detect().
  const DetectionImage decoded = decode_for_detection(jpeg.string(), FaceEngine::DET_SIZE);
  EXPECT_EQ(decoded.rgb.cols, 1024);
  EXPECT_EQ(decoded.full_width, 2048);
  const auto records = engine_->detect(jpeg.string()).faces;
  ASSERT_EQ(records.size(), 1u);
  // A tolerance of 12 enlarged pixels is 3 pixels of the original picture, and 16 is 4.
  EXPECT_NEAR(records[0].bbox_x, 4 * want.at("box")[0].get<double>(), 12.0);
  EXPECT_NEAR(records[0].bbox_y, 4 * want.at("box")[1].get<double>(), 12.0);
  EXPECT_NEAR(records[0].bbox_w, 4 * want.at("bbox_w").get<double>(), 16.0);
  EXPECT_NEAR(records[0].bbox_h, 4 * want.at("bbox_h").get<double>(), 16.0);
  EXPECT_GE(cosine(records[0].embedding, want.at("embedding")), 0.95);
}

// A photo stored turned (a phone held sideways writes its pixels so, with an EXIF
// orientation) is searched upright, and the face's box refers to the stored grid, where
// the crop is cut.
TEST_F(FaceEngineTest, FacesOfAPhotoStoredTurnedAreFoundUprightWithBoxesOnTheStoredGrid) {
  const Json want = expected().at(0).at("faces").at(0);
  const auto& box = want.at("box");
  init_vips();
  const vips::VImage upright = vips::VImage::new_from_file((images() / "astronaut.png").c_str());
  const PixelBox face{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                      box[3].get<double>()};
  struct Turn {
    int orientation;
    vips::VImage stored;
  };
  // Each stored picture is the inverse of what a viewer does for that orientation. Orientation 6
  // asks for a quarter turn clockwise, so the upright picture is stored turned 270 degrees; 8 is
  // the reverse. Orientation 5 is a mirror across the diagonal: rot90 sends (x, y) to (H-1-y, x)
  // and the flip makes that (y, x), which undoes itself.
  const Turn turns[] = {{3, upright.rot180()},
                        {5, upright.rot90().fliphor()},
                        {6, upright.rot270()},
                        {8, upright.rot90()}};
  for (const Turn& t : turns) {
    SCOPED_TRACE("orientation " + std::to_string(t.orientation));
    const path file = scratch_ / "turned.jpg";
    const std::string exif =
        test::ExifBuilder()
            .shorts(test::ExifBuilder::ifd0, 0x0112, {static_cast<std::uint16_t>(t.orientation)})
            .build();
    test::write_file(file, test::with_exif_segment(test::jpeg_bytes(t.stored, 95), exif));
    const DetectionImage decoded = decode_for_detection(file.string(), FaceEngine::DET_SIZE);
    EXPECT_EQ(decoded.orientation, t.orientation);
    EXPECT_EQ(decoded.full_width, t.stored.width());
    const Detection found = engine_->detect(file.string());
    // The reason is dereferenced only when the check fails, so only when there is one.
    ASSERT_FALSE(found.retry_reason) << *found.retry_reason;
    const std::vector<FaceRecord>& records = found.faces;
    ASSERT_EQ(records.size(), 1u);
    // The reference box is carried from the upright picture to the stored grid. For orientation 3,
    // a half turn, the right edge of the upright face becomes the left edge here.
    const PixelBox on_stored = stored_box(face, t.orientation, t.stored.width(), t.stored.height());
    EXPECT_NEAR(records[0].bbox_x, on_stored.x1, 3.0);
    EXPECT_NEAR(records[0].bbox_y, on_stored.y1, 3.0);
    EXPECT_NEAR(records[0].bbox_w, on_stored.x2 - on_stored.x1, 4.0);
    EXPECT_NEAR(records[0].bbox_h, on_stored.y2 - on_stored.y1, 4.0);
    EXPECT_GE(cosine(records[0].embedding, want.at("embedding")), 0.95);
  }
}

TEST_F(FaceEngineTest, BadFilesGiveTheErrorLineAndNoFaces) {
  struct Case {
    std::string name;
    std::string bytes;  // empty: leave the file absent
    // True when the file cannot be searched and exactly one log line is due; false for pictures
    // that decode, which must print nothing.
    bool logs;
    bool can_pass = false;  // the search is to be tried again later
  };
  init_vips();
  const std::string one_pixel =
      slurp_png(vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3)));
  // The cast to bytes clips the noise to 0-255. The flipped copies serve as the other two bands,
  // so the picture is coloured noise and not plain grey.
  const vips::VImage grain =
      vips::VImage::gaussnoise(640, 480, vips::VImage::option()->set("sigma", 80))
          .cast(VIPS_FORMAT_UCHAR);
  const vips::VImage noise = vips::VImage::bandjoin(
      {grain, grain.flip(VIPS_DIRECTION_HORIZONTAL), grain.flip(VIPS_DIRECTION_VERTICAL)});
  // Only the missing file asks for a retry, since it may come back. The text, the cut PNG and the
  // oversized one would fail the same way next time, so they give no retry reason.
  const std::vector<Case> cases = {
      {"notes.jpg", "this is text, not a picture\n", true},
      {"missing.jpg", "", true, true},
      {"truncated.png", slurp(images() / "chelsea.png").substr(0, 5000), true},
      {"huge.png", test::forged_png(100000, 100000), true},
      {"one-pixel.png", one_pixel, false},
      {"noise.png", slurp_png(noise), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const path file = scratch_ / c.name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // detect() opens the file.
    if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
    ::testing::internal::CaptureStdout();
    const Detection found = engine_->detect(file.string());
    const auto& records = found.faces;
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(found.retry_reason.has_value(), c.can_pass);
    if (c.logs) {
      EXPECT_TRUE(records.empty());
      // rfind with position 0 can match only at the start, so this is a prefix test; the line
      // names the file without its folder.
      EXPECT_EQ(log.rfind("[Face] Greška za " + c.name + ": ", 0), 0u) << log;
      // A decoder message that spans several lines must still come out as one log line.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(log, "");
      // Finding something in noise is allowed; the rule checked is that no record falls below the
      // 0.5 threshold.
      for (const FaceRecord& r : records) EXPECT_GE(r.confidence, 0.5);
    }
  }
}

TEST_F(FaceEngineTest, AnUnloadedEngineReportsInsteadOfThrowing) {
  // load() is not called on this engine; the shared one is already loaded and could not show this
  // case.
  FaceEngine unloaded(models_->path());
  ::testing::internal::CaptureStdout();
  const Detection found = unloaded.detect((images() / "astronaut.png").string());
  EXPECT_TRUE(found.faces.empty());
  // Models that were not there are no verdict on the photo.
  EXPECT_TRUE(found.retry_reason.has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[Face] Greška za astronaut.png: ", 0),
            0u);
}

TEST_F(FaceEngineTest, LoadPrintsItsLinesAndFailsClearlyOnABadModelsFolder) {
  {
    // A fresh engine is needed because the shared one printed its lines during suite set-up,
    // outside any capture.
    FaceEngine engine(models_->path());
    ::testing::internal::CaptureStdout();
    engine.load();
    const std::string log = ::testing::internal::GetCapturedStdout();
    // regex_match must cover the whole output, so an extra line, a missing one or a different
    // order fails. Only the load time may vary, with one digit after the point.
    EXPECT_TRUE(
        std::regex_match(log, std::regex("\\[Face\\] Loading model pack buffalo_sc\\.\\.\\.\n"
                                         "\\[Face\\] Provider: CPU\n"
                                         "\\[Face\\] Model loaded in [0-9]+\\.[0-9]s\n")))
        << log;
    EXPECT_NE(engine.app, nullptr);
  }
  const path det = *shared_ / "models/buffalo_sc/det_500m.onnx";
  const path rec = *shared_ / "test-models/tiny-recogniser/w600k_mbf.onnx";
  struct Case {
    std::string what;
    std::string detector;    // bytes; empty: absent
    std::string recogniser;  // bytes; empty: absent
    std::string names;       // the file the message must name
  };
  const std::string det_bytes = slurp(det), rec_bytes = slurp(rec);
  // The swapped cases use intact models in the wrong place, so load() has to check what a model is
  // and not just that it opens. The message must name the file at fault.
  const std::vector<Case> cases = {
      {"recogniser missing", det_bytes, "", "w600k_mbf.onnx"},
      {"detector missing", "", rec_bytes, "det_500m.onnx"},
      {"detector truncated", det_bytes.substr(0, det_bytes.size() / 2), rec_bytes, "det_500m.onnx"},
      {"recogniser in the detector's place", rec_bytes, rec_bytes, "det_500m.onnx"},
      {"detector in the recogniser's place", det_bytes, det_bytes, "w600k_mbf.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const path dir = scratch_ / "models";
    // Clears what the case before wrote. Otherwise the detector left by "recogniser missing" would
    // still be there for "detector missing".
    test::fs::remove_all(dir);
    test::fs::create_directories(dir / "buffalo_sc");
    if (!c.detector.empty())
      std::ofstream(dir / "buffalo_sc/det_500m.onnx", std::ios::binary) << c.detector;
    if (!c.recogniser.empty())
      std::ofstream(dir / "buffalo_sc/w600k_mbf.onnx", std::ios::binary) << c.recogniser;
    FaceEngine engine(dir);
    ::testing::internal::CaptureStdout();
    // Only ModelLoadError is accepted; another exception type leaves the test body and fails the
    // test.
    try {
      engine.load();
      ADD_FAILURE() << "load succeeded";
    } catch (const ModelLoadError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.names), std::string::npos) << message;
      EXPECT_NE(message.find("make models"), std::string::npos) << message;
    }
    ::testing::internal::GetCapturedStdout();
    // A failed load must leave no half-built pack behind, even when one of the two models was
    // good.
    EXPECT_EQ(engine.app, nullptr);
  }
}

}  // namespace
}  // namespace nimbrel
