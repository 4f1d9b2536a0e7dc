// The cost of looking at a hash group before calling it copies: for each photo given, a
// group of three (the photo, a re-save at quality 40 and a half-size copy, written to a
// scratch folder first) is split by split_by_picture, timed alone. Also counts how
// many groups stayed whole, which for these copies should be all of them.
//
// Usage: bench_verify_duplicates SCRATCH_DIR FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dedupe/picture_check.h"
#include "imaging/image_io.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR FILE...\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path scratch = argv[1];
  fs::create_directories(scratch);
  nimbrel::init_vips();
  std::vector<double> ms;
  int whole = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string original = argv[i];
    const std::string stem = fs::path(original).stem().string();
    const std::string q40 = (scratch / (stem + "_q40.jpg")).string();
    const std::string half = (scratch / (stem + "_half.jpg")).string();
    if (!fs::exists(q40)) {
      const vips::VImage image = vips::VImage::new_from_file(original.c_str());
      image.jpegsave(q40.c_str(), vips::VImage::option()->set("Q", 40)->set("strip", true));
      image.resize(0.5).jpegsave(half.c_str(), vips::VImage::option()->set("Q", 85));
    }
    const std::vector<nimbrel::CheckMember> group = {
        {1, original, "a"}, {2, q40, "b"}, {3, half, "c"}};
    const auto t0 = std::chrono::steady_clock::now();
    const auto sets = nimbrel::split_by_picture(group);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (sets.size() == 1 && sets[0].size() == 3) ++whole;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf(
      "{\"groups\": %zu, \"members_per_group\": 3, \"kept_whole\": %d, \"mean_ms\": %.2f, "
      "\"median_ms\": %.2f, \"max_ms\": %.2f}\n",
      ms.size(), whole, sum / ms.size(), ms[ms.size() / 2], ms.back());
}
