// A models folder built from the small stand-in CLIP archive and the real tokenizer
// vocabulary, the values the publisher's reference code computed for them, and small
// comparison helpers. Tests using it skip when the shared model files are absent.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "clip_engine/clip_engine.h"
#include "clip_models_dir.h"
#include "common/json.h"
#include "image_fixtures.h"

namespace nimbrel::test {

struct TinyClip {
  fs::path shared;
  fs::path tiny;    // shared/test-models/tiny-clip
  fs::path images;  // shared/test-models/images
  Json expected;

  static std::optional<TinyClip> find() {
    const auto dir = clip_shared_dir();
    if (!dir) return std::nullopt;
    TinyClip t;
    t.shared = *dir;
    t.tiny = *dir / "test-models" / "tiny-clip";
    t.images = *dir / "test-models" / "images";
    std::ifstream in(t.tiny / "expected.json");
    t.expected = Json::parse(in);
    return t;
  }

  // Fills `models` in the service's layout.
  void fill_models(const fs::path& models) const {
    fs::create_directories(models);
    fs::copy_file(tiny / CLIP_ARCHIVE_FILE, models / CLIP_ARCHIVE_FILE,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(shared / "models" / CLIP_VOCABULARY_FILE, models / CLIP_VOCABULARY_FILE,
                  fs::copy_options::overwrite_existing);
  }
};

inline std::vector<float> floats_of(const Json& array) {
  std::vector<float> v;
  for (const auto& x : array) v.push_back(x.get<float>());
  return v;
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

inline double max_abs_diff(const float* a, const std::vector<float>& b) {
  double m = 0;
  for (std::size_t i = 0; i < b.size(); ++i) m = std::max(m, double(std::abs(a[i] - b[i])));
  return m;
}

}  // namespace nimbrel::test
