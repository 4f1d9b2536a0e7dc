// The text tower on one query, as text search runs it.
//
//   bench_text_encoder MODELS_DIR [rounds=30]
//
// MODELS_DIR holds ViT-B-32.pt and the tokenizer vocabulary. The published weights
// cannot be fetched here; bench/make_standin_clip.py writes an archive of the same
// sizes with random values, which costs the same time. Times encode_text for a short
// query (the usual case: a few tokens before the end-of-text token) and for a text
// that fills the whole 77-token context (what every query would cost if the tower ran
// over the padded context).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "clip_engine/clip_engine.h"
#include "clip_engine/process_setup.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void time_query(const CLIPEngine& engine, const std::string& text, int rounds) {
  engine.encode_text(text);  // warm
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const double c = cpu_seconds();
    engine.encode_text(text);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back((cpu_seconds() - c) * 1000);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("  %-40.40s median %.1f ms (processor %.1f ms), fastest %.1f ms\n", text.c_str(),
              wall[wall.size() / 2], cpu[cpu.size() / 2], wall.front());
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_text_encoder MODELS_DIR [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 30;
  CLIPEngine engine(argv[1]);
  const auto start = Clock::now();
  engine.load();
  std::printf("model loaded in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("encode_text, %d rounds each:\n", rounds);
  time_query(engine, "dog", rounds);
  time_query(engine, "dog on the beach at sunset", rounds);
  std::string long_text;
  for (int i = 0; long_text.size() < 400; ++i) long_text += "beach dog sunset ";
  time_query(engine, long_text, rounds);
  return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  nimbrel::prepare_process_for_inference(argv);
  return nimbrel::run(argc, argv);
}
