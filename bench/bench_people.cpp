// People benchmark: re-clustering a catalogue of N generated faces (bench/library_faces.h)
// plainly and again after the user's corrections (about 1,000 faces pinned to their people,
// 200 faces refused by a person), and the latency of a merge and of an assign of 1,000 faces.
//
//   bench_people [N]   (default 30000)
//
// Everything runs on a real catalogue file in a temporary folder: cluster_faces with its
// reads, DBSCAN and the one-transaction rebuild; each edit as one write transaction with its
// commit, as the routes run it. Prints one JSON line.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "database/people_edits.h"
#include "face_engine/people.h"
#include "library_faces.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cluster_seconds(Catalogue& catalogue, asio::thread_pool& pool) {
  asio::io_context loop;
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  asio::co_spawn(loop, cluster_faces(catalogue, pool),
                 [&](std::exception_ptr e, ClusterSummary) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return since(start);
}

// The median of three runs.
double median_cluster(Catalogue& catalogue, asio::thread_pool& pool) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) t.push_back(cluster_seconds(catalogue, pool));
  std::sort(t.begin(), t.end());
  return t[1];
}

std::vector<std::int64_t> ids(Catalogue& catalogue, const std::string& sql) {
  return catalogue.run_blocking([&](Connection& c) {
    std::vector<std::int64_t> out;
    c.for_each_row(sql, {}, [&out](const RowView& r) { out.push_back(r.integer(0)); });
    return out;
  });
}

// Processor seconds of the whole process (user and system), every thread included.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// An edit's wall time and, since the machine may be busy with other work, the processor
// time it took; the difference is waiting: for the disk's flush of the commit, or for a core.
struct EditTime {
  double wall = 0, cpu = 0;
};

template <class F>
EditTime timed_edit(Catalogue& catalogue, F edit) {
  const double cpu = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  catalogue.run_blocking(edit);
  return {since(start), cpu_seconds() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 30000;
  const fs::path dir =
      fs::temp_directory_path() / ("nimbrel-bench-people-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  asio::thread_pool sqlite_pool(2), pool(2);
  Catalogue catalogue(dir / "nimbrel.db", sqlite_pool);
  catalogue.init_db();

  const std::vector<double> data = bench::library_faces(n, 42 + n);
  catalogue.run_blocking([&](Connection& c) {
    for (std::size_t i = 0; i < n; ++i) {
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                {"/lib/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg"});
      const Json v(
          std::vector<double>(data.begin() + i * bench::DIM, data.begin() + (i + 1) * bench::DIM));
      c.execute(
          "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
          "VALUES (?, 0, 0, 10, 10, 0.9)",
          {c.last_insert_rowid()});
      c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
                {c.last_insert_rowid(), json_dumps(v)});
    }
  });

  const double plain = median_cluster(catalogue, pool);

  // The user's corrections: people named until 1,200 faces are pinned, then 200 of those
  // faces refused by their person (leaving about 1,000 pinned).
  const auto people = ids(catalogue, "SELECT id FROM people ORDER BY id");
  std::int64_t pinned = 0;
  std::vector<std::int64_t> named;
  for (const auto p : people) {
    if (pinned >= 1200) break;
    catalogue.run_blocking([&](Connection& c) {
      rename_person_on(c, p, "Named " + std::to_string(p));
      pinned = c.integer_of("SELECT COUNT(*) FROM faces WHERE pinned = 1");
    });
    named.push_back(p);
  }
  std::vector<std::int64_t> refused;
  for (const auto p : named) {
    if (refused.size() >= 200) break;
    const auto faces =
        ids(catalogue,
            "SELECT id FROM faces WHERE person_id = " + std::to_string(p) + " ORDER BY id LIMIT 1");
    refused.insert(refused.end(), faces.begin(), faces.end());
  }
  catalogue.run_blocking([&](Connection& c) { unassign_faces_on(c, refused); });
  pinned = catalogue.run_blocking(
      [](Connection& c) { return c.integer_of("SELECT COUNT(*) FROM faces WHERE pinned = 1"); });
  const double edited = median_cluster(catalogue, pool);

  // A merge of automatic people holding 1,000 faces, an assign of 1,000 faces, and the
  // undo of each.
  const auto automatic = ids(catalogue, "SELECT id FROM people WHERE confirmed = 0 ORDER BY id");
  std::vector<std::int64_t> merged;
  std::int64_t merged_faces = 0;
  catalogue.run_blocking([&](Connection& c) {
    for (std::size_t i = 1; i < automatic.size() && merged_faces < 1000; ++i) {
      merged.push_back(automatic[i]);
      merged_faces += c.integer_of("SELECT face_count FROM people WHERE id = ?", {automatic[i]});
    }
  });
  const EditTime merge =
      timed_edit(catalogue, [&](Connection& c) { merge_people_on(c, merged, automatic[0]); });
  const EditTime merge_undo = timed_edit(catalogue, [](Connection& c) { undo_people_edit_on(c); });
  const auto faces = ids(catalogue,
                         "SELECT id FROM faces WHERE person_id IS NULL OR person_id IN "
                         "(SELECT id FROM people WHERE confirmed = 0) ORDER BY id "
                         "LIMIT 1000");
  const EditTime assign =
      timed_edit(catalogue, [&](Connection& c) { assign_faces_on(c, faces, named[0]); });
  const EditTime assign_undo = timed_edit(catalogue, [](Connection& c) { undo_people_edit_on(c); });

  std::printf(
      "{\"n\": %zu, \"plain_seconds\": %.3f, \"edited_seconds\": %.3f, \"ratio\": %.2f, "
      "\"pinned\": %lld, \"refused\": %zu, \"merge_faces\": %lld, \"merge_ms\": %.1f, "
      "\"merge_cpu_ms\": %.1f, \"merge_undo_ms\": %.1f, \"assign_faces\": %zu, "
      "\"assign_ms\": %.1f, \"assign_cpu_ms\": %.1f, \"assign_undo_ms\": %.1f}\n",
      n, plain, edited, edited / plain, static_cast<long long>(pinned), refused.size(),
      static_cast<long long>(merged_faces), merge.wall * 1000, merge.cpu * 1000,
      merge_undo.wall * 1000, faces.size(), assign.wall * 1000, assign.cpu * 1000,
      assign_undo.wall * 1000);
  sqlite_pool.join();
  pool.join();
  fs::remove_all(dir);
  return 0;
}
