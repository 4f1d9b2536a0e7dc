// Peak memory of every decoding path over a folder of decompression bombs: small files
// that declare a huge picture (a 16000 x 16000 PNG of one colour is under 1 MB and
// decodes to 768 MB of RGB).
//
//   bench_decode_budget [BUDGET_MB] [FOLDER] [SIDE] [ONLY]
//
// Writes the bombs into FOLDER (default: a temporary folder; kept when given, so later
// runs reuse them): PNG (plain and interlaced), TIFF (tiled, deflate), WebP (lossless)
// and progressive JPEG, SIDE pixels square (default 16000, just under the pixel limit;
// WebP stops at 16383). Then, with
// the decode budget set to BUDGET_MB (default 1024, the service's default), it runs each
// path the service decodes with over the whole folder, on two threads at once as the
// worker pool would: the scan's reader, thumbnails at 300, 1600 and MAX_THUMB_SIZE, an
// event cover (400), a face crop, the analysis' preparation and the face detector's
// decoding. The peak resident memory of each path (VmHWM, reset before it) is printed
// beside the resident memory before it; their difference must stay within the budget
// plus a fixed overhead that does not grow with the pictures. ONLY (a bomb's file name,
// e.g. plain.png) runs the paths over that one bomb, to tell which decoder holds what.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "bench_support.h"
#include "clip_engine/clip_engine.h"
#include "clip_engine/preprocess.h"
#include "face_engine/face_engine.h"
#include "imaging/image_io.h"
#include "scanner/photo_reader.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

using nimbrel::bench::reset_peak;
using nimbrel::bench::status_kb;

VImage flat(int width, int height) {
  // A gentle gradient rather than one colour, so that JPEG and WebP have real data
  // to decode, yet every format still compresses it to almost nothing.
  const VImage x = VImage::xyz(width, height).extract_band(0) / (width / 200 + 1);
  const VImage band = (x % 256).cast(VIPS_FORMAT_UCHAR);
  return VImage::bandjoin({band, band, band});
}

std::vector<std::string> make_bombs(const fs::path& dir, int side) {
  fs::create_directories(dir);
  struct Bomb {
    const char* name;
    std::function<void(const VImage&, const char*)> save;
    int side;
  } bombs[] = {
      {"plain.png",
       [](const VImage& im, const char* p) {
         im.pngsave(p, VImage::option()->set("compression", 9));
       },
       side},
      {"interlaced.png",
       [](const VImage& im, const char* p) {
         im.pngsave(p, VImage::option()->set("compression", 9)->set("interlace", true));
       },
       side},
      {"tiled.tif",
       [](const VImage& im, const char* p) {
         im.tiffsave(p, VImage::option()
                            ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)
                            ->set("tile", true)
                            ->set("tile_width", 512)
                            ->set("tile_height", 512));
       },
       side},
      {"lossless.webp",
       [](const VImage& im, const char* p) {
         im.webpsave(p, VImage::option()->set("lossless", true)->set("effort", 0));
       },
       std::min(side, 16383)},  // WebP's largest side
      {"progressive.jpg",
       [](const VImage& im, const char* p) {
         im.jpegsave(p, VImage::option()->set("Q", 50)->set("interlace", true));
       },
       side},
  };
  std::vector<std::string> files;
  for (const Bomb& b : bombs) {
    const fs::path file = dir / b.name;
    if (!fs::exists(file)) {
      std::printf("writing %s (%dx%d)...\n", b.name, b.side, b.side);
      std::fflush(stdout);
      b.save(flat(b.side, b.side), file.c_str());
    }
    std::printf("  %-16s %8.1f KB\n", b.name, static_cast<double>(fs::file_size(file)) / 1024);
    files.push_back(file.string());
  }
  return files;
}

// Runs `work` on every file, two threads at once; counts the files it refused.
int over_folder(const std::vector<std::string>& files,
                const std::function<void(const std::string&)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> refused{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      try {
        work(files[i]);
      } catch (const std::exception& e) {
        ++refused;
        std::printf("    %s: %s\n", fs::path(files[i]).filename().c_str(), e.what());
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  return refused;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t budget_mb = argc > 1 ? std::stoll(argv[1]) : 1024;
  const bool keep = argc > 2;
  const fs::path dir =
      keep ? fs::path(argv[2])
           : fs::temp_directory_path() / ("nimbrel-bombs-" + std::to_string(::getpid()));
  nimbrel::init_vips();
  std::printf("bombs in %s\n", dir.c_str());
  const int side = argc > 3 ? std::stoi(argv[3]) : 16000;
  std::vector<std::string> files = make_bombs(dir, side);
  if (argc > 4) {
    const std::string only = argv[4];
    std::erase_if(files, [&](const std::string& f) { return fs::path(f).filename() != only; });
  }
  nimbrel::DecodeBudget::process().set_capacity(budget_mb << 20);

  struct Path {
    const char* name;
    std::function<void(const std::string&)> work;
  } paths[] = {
      {"scan reader",
       [](const std::string& f) {
         if (!nimbrel::process_single_file(f)) throw std::runtime_error("not catalogued");
       }},
      {"thumbnail 300", [](const std::string& f) { nimbrel::make_thumb(f, 300); }},
      {"thumbnail 1600", [](const std::string& f) { nimbrel::make_thumb(f, 1600); }},
      {"thumbnail 4096",
       [](const std::string& f) { nimbrel::make_thumb(f, nimbrel::MAX_THUMB_SIZE); }},
      {"event cover 400", [](const std::string& f) { nimbrel::make_thumb(f, 400); }},
      {"face crop",
       [](const std::string& f) { nimbrel::make_face_crop(f, 4000, 4000, 6000, 6000); }},
      {"analysis input",
       [](const std::string& f) { nimbrel::prepare_image(f, nimbrel::CLIP_INPUT_SIZE); }},
      {"face detection",
       [](const std::string& f) {
         nimbrel::decode_for_detection(f, nimbrel::FaceEngine::DET_SIZE);
       }},
  };
  std::printf("\ndecode budget %lld MiB, two threads\n", static_cast<long long>(budget_mb));
  std::printf("%-16s %12s %12s %12s %8s\n", "path", "RSS before", "peak RSS", "peak - before",
              "refused");
  std::int64_t worst = 0;
  for (const Path& p : paths) {
    const std::int64_t before = status_kb("VmRSS:");
    reset_peak();
    const int refused = over_folder(files, p.work);
    const std::int64_t peak = status_kb("VmHWM:");
    worst = std::max(worst, peak - before);
    std::printf("%-16s %9.0f MB %9.0f MB %9.0f MB %8d\n", p.name, before / 1024.0, peak / 1024.0,
                (peak - before) / 1024.0, refused);
    std::fflush(stdout);
  }
  std::printf("\nlargest rise over a path: %.0f MB against a budget of %lld MiB (%.0f MB)\n",
              worst / 1024.0, static_cast<long long>(budget_mb), budget_mb * 1.048576);
  if (!keep) fs::remove_all(dir);
  return 0;
}
