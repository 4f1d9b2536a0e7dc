// What the status's count triggers cost the writes that fire them: the scan's insert of
// a photo and the face search's rows for it, each in its own write transaction as the
// jobs write them, on a catalogue with the triggers and on one without (dropped), taking
// turns so that a busy machine weighs on both alike.
//
//   bench_count_triggers [photos=20000] [rounds=3]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "database/catalogue.h"
#include "database/faces_store.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ScannedPhoto photo_at(int i) {
  ScannedPhoto p;
  p.path = "/library/d" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
  p.filename = "IMG_" + std::to_string(i) + ".jpg";
  p.file_size = 2500000;
  p.width = 4000;
  p.height = 3000;
  p.file_hash = "d41d8cd98f00b204e9800998ecf8427e";
  p.perceptual_hash = "8f373714acfcf4d0";
  p.exif.taken_at = "2023-07-14T10:00:00";
  p.media_kind = "photo";
  return p;
}

// Microseconds a photo for the scan's inserts and for the face rows.
std::pair<double, double> write(const fs::path& db, int photos, bool triggers) {
  fs::remove(db);
  asio::thread_pool pool(1);
  Catalogue catalogue(db, pool);
  catalogue.init_db();
  if (!triggers) {
    catalogue.run_blocking([](Connection& c) {
      for (const Row& t : c.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                  "name LIKE 'status_counts_%'"))
        c.execute("DROP TRIGGER " + t["name"].get<std::string>());
    });
  }
  std::vector<std::int64_t> ids;
  auto start = Clock::now();
  for (int i = 0; i < photos; ++i)
    ids.push_back(
        catalogue.run_blocking([i](Connection& c) { return insert_photo_on(c, photo_at(i)); }));
  const double scan = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const std::vector<FaceRow> one_face = {FaceRow{"[0.1, 0.2, 0.3]", 10, 10, 50, 50, 0.9}};
  start = Clock::now();
  for (std::size_t i = 0; i < ids.size(); ++i)
    catalogue.run_blocking([&](Connection& c) {
      insert_photo_faces(c, ids[i], i % 3 == 0 ? one_face : std::vector<FaceRow>{});
    });
  const double faces = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  catalogue.close();
  pool.join();
  return {scan / photos, faces / photos};
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const auto dir = std::filesystem::temp_directory_path() / "nimbrel-bench-count-triggers";
  std::filesystem::create_directories(dir);
  std::printf("%d photos a round, each in its own write transaction (microseconds a photo)\n",
              photos);
  for (int r = 0; r < rounds; ++r) {
    for (const bool triggers : {false, true}) {
      const auto [scan, faces] = nimbrel::write(dir / "catalogue.db", photos, triggers);
      std::printf("round %d, %-16s scan insert %7.1f   face rows %7.1f\n", r + 1,
                  triggers ? "with triggers" : "without triggers", scan, faces);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
