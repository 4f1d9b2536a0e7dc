// Face detection throughput on 12-megapixel JPEGs through FaceEngine::detect, decoding
// included (JPEGs decode at reduced scale for the 640 canvas; boxes in full pixels).
//
//   bench_face_detect MODELS_DIR IMAGE [PHOTOS]
//
// Builds PHOTOS (default 20) 4000x3000 JPEGs in a temporary folder, each a grainy
// background with IMAGE (a picture with a face, e.g. astronaut.png) pasted at 2-3 places
// and sizes, then detects every photo once after one warm-up. Prints photos/s and faces/s.
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <vips/vips8>

#include "face_engine/face_engine.h"
#include "imaging/image_io.h"

namespace fs = std::filesystem;
using vips::VImage;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_face_detect MODELS_DIR IMAGE [PHOTOS]\n");
    return 2;
  }
  const int photos = argc > 3 ? std::stoi(argv[3]) : 20;
  nimbrel::init_vips();
  const fs::path dir =
      fs::temp_directory_path() / ("nimbrel-face-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const VImage face = VImage::new_from_file(argv[2]).extract_band(0, VImage::option()->set("n", 3));
  std::mt19937 rng(3);
  std::vector<std::string> files;
  for (int p = 0; p < photos; ++p) {
    VImage canvas =
        (VImage::gaussnoise(4000, 3000, VImage::option()->set("sigma", 25)->set("mean", 110)))
            .cast(VIPS_FORMAT_UCHAR);
    canvas = VImage::bandjoin({canvas, canvas, canvas});
    const int pastes = 2 + p % 2;
    for (int k = 0; k < pastes; ++k) {
      const double scale = 1.0 + (rng() % 100) / 50.0;  // the face 90-270 px wide
      const VImage f = face.resize(scale);
      const int x = static_cast<int>(rng() % static_cast<unsigned>(4000 - f.width()));
      const int y = static_cast<int>(rng() % static_cast<unsigned>(3000 - f.height()));
      canvas = canvas.insert(f, x, y);
    }
    const std::string file = (dir / ("photo" + std::to_string(p) + ".jpg")).string();
    canvas.jpegsave(file.c_str(), VImage::option()->set("Q", 90));
    files.push_back(file);
  }
  nimbrel::FaceEngine engine(argv[1]);
  engine.load();
  engine.detect(files[0]);  // warm-up
  std::size_t faces = 0;
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) faces += engine.detect(f).faces.size();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * double(cpu1.tv_nsec - cpu0.tv_nsec);
  std::printf(
      "%d photos (4000x3000 JPEG), %zu faces in %.2f s (cpu %.2f s): %.2f photos/s, %.2f faces/s, "
      "%.0f ms per photo (cpu %.0f ms)\n",
      photos, faces, s, cpu, photos / s, faces / s, 1000 * s / photos, 1000 * cpu / photos);
  fs::remove_all(dir);
  return 0;
}
