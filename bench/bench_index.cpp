// `nimbrel index` end to end on 12-megapixel JPEGs beside the page's three jobs (scan,
// scene analysis, face detection) run one after another over the same files in the same
// process, with each stage's processor time: on two cores, photos/s end to end can be no
// more than two over the processor seconds a photo costs, whatever the order of work.
//
//   bench_index MODELS_DIR IMAGE [PHOTOS] [float32|bf16]
//
// Builds PHOTOS (default 24) 4000x3000 JPEGs (quality 90, 4:2:0) in a temporary folder,
// each a different window of IMAGE (a real photo, e.g. astronaut.png; mirrored in every
// other photo) upscaled with libvips and shifted in colour, so that no two are the same
// picture: copies of one picture would all be decoded again by the duplicates step's
// check, which a library of distinct photos never asks for. Loads both models first, then times the
// three jobs on one fresh catalogue and index_library on another, and prints photos/s for each job,
// for their sum and for the index, with the load average of the machine.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "app/index_library.h"
#include "clip_engine/analysis_job.h"
#include "clip_engine/clip_engine.h"
#include "clip_engine/precision.h"
#include "clip_engine/preprocess.h"
#include "clip_engine/process_setup.h"
#include "face_engine/face_job.h"
#include "imaging/image_io.h"
#include "scanner/scan_job.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace nimbrel {
namespace {

class NullSink : public EventSink {
 public:
  Task<> emit(const Json&) override { co_return; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds of the whole process (every thread), user and system.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  using namespace nimbrel;
  // As `nimbrel index` runs: OpenMP threads that sleep when idle, the same heap settings.
  prepare_process_for_inference(argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_index MODELS_DIR IMAGE [PHOTOS] [float32|bf16]\n");
    return 2;
  }
  const fs::path models = fs::absolute(argv[1]);
  const int photos = argc > 3 ? std::stoi(argv[3]) : 24;
  set_inference_precision(parse_precision(argc > 4 ? argv[4] : "float32"));
  init_vips();
  const fs::path dir =
      fs::temp_directory_path() / ("nimbrel-index-bench-" + std::to_string(::getpid()));
  const fs::path library = dir / "library";
  fs::create_directories(library);
  const VImage image =
      VImage::new_from_file(argv[2]).extract_band(0, VImage::option()->set("n", 3));
  for (int p = 0; p < photos; ++p) {
    // A 4:3 window of 70-100 % of the width at an offset that differs from photo to photo.
    const int cw = image.width() * (70 + (p * 37) % 31) / 100;
    const int ch = std::min(image.height(), cw * 3 / 4);
    const VImage window = image.crop((p * 53) % (image.width() - cw + 1),
                                     (p * 29) % (image.height() - ch + 1), cw, ch);
    const VImage turned = p % 2 ? window.flip(VIPS_DIRECTION_HORIZONTAL) : window;
    const VImage large = turned.resize(4000.0 / cw, VImage::option()->set("vscale", 3000.0 / ch));
    const VImage shifted = (large * std::vector<double>{1.0, 0.97 + 0.005 * (p % 10), 1.0} +
                            std::vector<double>{static_cast<double>(p % 7), 0.0, 0.0})
                               .cast(VIPS_FORMAT_UCHAR);
    const std::string file = (library / ("photo" + std::to_string(p) + ".jpg")).string();
    shifted.jpegsave(file.c_str(), VImage::option()->set("Q", 90)->set("subsample_mode",
                                                                       VIPS_FOREIGN_SUBSAMPLE_ON));
  }

  {
    // The decodes alone, one thread, as the analysis and face steps make them: the
    // full-size rows with the quality measure and the model input, and the detector's
    // picture at its reduced scale.
    double scene = 0, detection = 0;
    for (int round = 0; round < 2; ++round) {
      for (int p = 0; p < photos; ++p) {
        const std::string file = (library / ("photo" + std::to_string(p) + ".jpg")).string();
        double cpu = cpu_seconds();
        (void)prepare_image(file, CLIP_INPUT_SIZE);
        if (round == 1) scene += cpu_seconds() - cpu;
        cpu = cpu_seconds();
        (void)decode_for_detection(file, FaceEngine::DET_SIZE);
        if (round == 1) detection += cpu_seconds() - cpu;
      }
    }
    std::printf("decodes alone (CPU): analysis input %5.0f ms/photo, detection %5.0f ms/photo\n",
                scene / photos * 1000, detection / photos * 1000);
  }

  asio::thread_pool pool(2);
  asio::thread_pool sqlite_pool(2);
  // Both models loaded before any clock starts.
  using SceneLoader = Task<std::shared_ptr<const CLIPEngine>> (*)(asio::thread_pool&, fs::path);
  using FaceLoader = Task<FaceEngine*> (*)(asio::thread_pool&, const fs::path&);
  const SceneLoader load_scene = &get_engine;
  const FaceLoader load_faces = &get_engine;
  run_to_completion([&]() -> Task<> {
    co_await load_scene(pool, models);
    co_await load_faces(pool, models);
  });

  const auto open = [&](const std::string& name) {
    const fs::path db = dir / name;
    Catalogue catalogue(db, sqlite_pool);
    catalogue.init_db();
    return db;
  };

  double scan = 0, analysis = 0, faces = 0;
  double scan_cpu = 0, analysis_cpu = 0, faces_cpu = 0;
  {
    Catalogue catalogue(open("jobs.db"), sqlite_pool);
    NullSink sink;
    run_to_completion([&]() -> Task<> {
      const std::int64_t session = co_await catalogue.create_session(library.string());
      auto start = std::chrono::steady_clock::now();
      double cpu = cpu_seconds();
      co_await scan_folder(sink, catalogue, pool, library.string(), session);
      scan = seconds_since(start);
      scan_cpu = cpu_seconds() - cpu;
      start = std::chrono::steady_clock::now();
      cpu = cpu_seconds();
      co_await run_clip_analysis(sink, catalogue, pool, models);
      analysis = seconds_since(start);
      analysis_cpu = cpu_seconds() - cpu;
      start = std::chrono::steady_clock::now();
      cpu = cpu_seconds();
      co_await run_face_detection(sink, catalogue, pool, models);
      faces = seconds_since(start);
      faces_cpu = cpu_seconds() - cpu;
    });
  }
  const std::string load_jobs = load_average();

  double indexed = 0, indexed_cpu = 0;
  struct Mark {
    std::string stage;
    double wall, cpu;
  };
  std::vector<Mark> stages;
  {
    Catalogue catalogue(open("index.db"), sqlite_pool);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    // Each stage's sink is made as the stage starts, so the times between them are the
    // stages' own.
    run_to_completion([&]() {
      return index_library(catalogue, pool, library, models, [&](const std::string& stage) {
        stages.push_back({stage, seconds_since(start), cpu_seconds() - cpu});
        return std::make_unique<NullSink>();
      });
    });
    indexed = seconds_since(start);
    indexed_cpu = cpu_seconds() - cpu;
    stages.push_back({"end", indexed, indexed_cpu});
  }
  const std::string load_index = load_average();

  const double n = photos;
  std::printf("photos: %d of 4000x3000\n", photos);
  const auto line = [n](const char* name, double wall, double cpu) {
    std::printf("%-10s %7.2f s  %6.2f photos/s  CPU %7.2f s (%5.0f ms/photo)\n", name, wall,
                n / wall, cpu, cpu / n * 1000);
  };
  line("scan", scan, scan_cpu);
  line("analysis", analysis, analysis_cpu);
  line("faces", faces, faces_cpu);
  line("three jobs", scan + analysis + faces, scan_cpu + analysis_cpu + faces_cpu);
  std::printf("  load average after: %s\n", load_jobs.c_str());
  line("index", indexed, indexed_cpu);
  for (std::size_t i = 0; i + 1 < stages.size(); ++i)
    std::printf("  %-10s %7.2f s  CPU %7.2f s (%5.0f ms/photo)\n", stages[i].stage.c_str(),
                stages[i + 1].wall - stages[i].wall, stages[i + 1].cpu - stages[i].cpu,
                (stages[i + 1].cpu - stages[i].cpu) / n * 1000);
  std::printf("  (events and duplicates included) load average after: %s\n", load_index.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
