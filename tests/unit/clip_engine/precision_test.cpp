// The scene network's bfloat16 image tower: accepted only where the processor multiplies
// bfloat16 in hardware, and there as close to float32 as the analysis needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "clip_engine/clip_network.h"
#include "clip_engine/precision.h"
#include "clip_fixture.h"
#include "common/json_text.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Restores float32 whatever a test did, so the other tests of this program load
// float32 networks.
class PrecisionTest : public ::testing::Test {
 protected:
  void TearDown() override { set_inference_precision(Precision::float32); }
};

TEST_F(PrecisionTest, NamesAreParsedExactly) {
  EXPECT_EQ(parse_precision("float32"), Precision::float32);
  EXPECT_EQ(parse_precision("bf16"), Precision::bf16);
  for (const char* bad : {"", "BF16", "fp16", "float16", "bfloat16 ", "int8"}) {
    SCOPED_TRACE(bad);
    try {
      parse_precision(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("float32 or bf16"), std::string::npos) << e.what();
    }
  }
}

TEST_F(PrecisionTest, Bf16IsRefusedWithoutHardwareSupport) {
  ASSERT_EQ(inference_precision(), Precision::float32);
  if (processor_has_bf16()) {
    set_inference_precision(Precision::bf16);
    EXPECT_EQ(inference_precision(), Precision::bf16);
  } else {
    try {
      set_inference_precision(Precision::bf16);
      ADD_FAILURE() << "accepted on a processor without AVX-512 BF16";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("AVX-512 BF16"), std::string::npos) << e.what();
    }
    EXPECT_EQ(inference_precision(), Precision::float32);
  }
}

std::size_t top_category(const std::string& labels_text) {
  const Json labels = json_parse(labels_text);
  std::size_t best = 0, i = 0;
  double best_p = -1;
  for (const auto& [key, value] : labels.items()) {
    if (value.get<double>() > best_p) best_p = value.get<double>(), best = i;
    ++i;
  }
  return best;
}

// The same stand-in archive loaded both ways, on the reference's fixed input and on
// the test photos end to end.
TEST_F(PrecisionTest, Bf16ImageTowerAgreesWithFloat32) {
  if (!processor_has_bf16()) GTEST_SKIP() << "this processor has no AVX-512 BF16";
  const auto tiny = test::TinyClip::find();
  if (!tiny) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  test::TempDir dir;
  tiny->fill_models(dir.path() / "models");
  ::testing::internal::CaptureStdout();
  CLIPEngine exact(dir.path() / "models");
  exact.load();
  set_inference_precision(Precision::bf16);
  CLIPEngine rough(dir.path() / "models");
  rough.load();
  ::testing::internal::GetCapturedStdout();

  // The text tower stays float32: the category prompts are the same to the bit.
  EXPECT_EQ(rough.text_features(), exact.text_features());

  const std::vector<float> input = seeded_normal(7, 2 * 3 * 224 * 224);
  const std::vector<float> a = exact.encode_inputs(input.data(), 2);
  const std::vector<float> b = rough.encode_inputs(input.data(), 2);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b) << "the bfloat16 network gave float32's output to the bit";
  const std::size_t dim = a.size() / 2;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::vector<float> x(a.begin() + i * dim, a.begin() + (i + 1) * dim);
    const std::vector<float> y(b.begin() + i * dim, b.begin() + (i + 1) * dim);
    EXPECT_GE(test::cosine(x, y), 0.999);
    EXPECT_GE(test::cosine(y, test::floats_of(tiny->expected["fixed_input"]["embeddings"][i])),
              0.999);
  }

  const std::vector<std::string> photos = {(tiny->images / "astronaut.png").string(),
                                           (tiny->images / "chelsea.png").string()};
  ::testing::internal::CaptureStdout();
  const auto want = exact.process_batch(photos);
  const auto got = rough.process_batch(photos);
  ::testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(photos[i]);
    ASSERT_TRUE(want[i]);
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(top_category(got[i]->clip_labels), top_category(want[i]->clip_labels));
    EXPECT_GE(test::cosine(test::floats_of(json_parse(got[i]->clip_embedding)),
                           test::floats_of(json_parse(want[i]->clip_embedding))),
              0.999);
    // Pixels are measured before the network: the quality is the same to the bit.
    EXPECT_EQ(got[i]->quality_score, want[i]->quality_score);
  }
}

}  // namespace
}  // namespace nimbrel
