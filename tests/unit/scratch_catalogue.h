// Fixtures shared by the organiser tests: a scratch folder, a real catalogue file
// seeded row by row, and a loop that runs a job to its end while recording events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "common/progress.h"
#include "database/catalogue.h"

namespace nimbrel::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-organizer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Folders made unreadable by a test must be opened again before removal.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every event; `on_event` may act on the loop while the job is paused in emit.
class RecordingSink : public EventSink {
 public:
  std::vector<Json> events;
  std::function<void(const Json&)> on_event;
  Task<> emit(const Json& event) override {
    events.push_back(event);
    if (on_event) on_event(event);
    co_await yield_to_loop();
  }
};

// Runs the job on a fresh loop until it ends; rethrows what escaped it.
inline void run_job(const std::function<Task<>(asio::io_context&)>& job) {
  asio::io_context loop;
  std::exception_ptr failure;
  asio::co_spawn(loop, job(loop), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

// A real catalogue file in a scratch folder, with helpers that write rows directly,
// the way the earlier steps of the pipeline leave them.
class SeededCatalogue {
 public:
  explicit SeededCatalogue(const fs::path& file) : pool_(1), catalogue_(file, pool_) {
    catalogue_.init_db();
  }
  ~SeededCatalogue() { pool_.join(); }
  Catalogue& catalogue() { return catalogue_; }

  std::int64_t photo(const Json& fields) {
    return catalogue_.run_blocking([&](Connection& c) {
      std::string cols, marks;
      Params params;
      for (const auto& [k, v] : fields.items()) {
        cols += (cols.empty() ? "" : ", ") + k;
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(v);
      }
      c.execute("INSERT INTO photos (" + cols + ") VALUES (" + marks + ")", params);
      return c.last_insert_rowid();
    });
  }
  std::int64_t event(const std::string& name, const std::string& category, std::int64_t photo_count,
                     const Json& start_date = nullptr) {
    return catalogue_.run_blocking([&](Connection& c) {
      c.execute(
          "INSERT INTO events (name, category, start_date, end_date, photo_count) VALUES (?, ?, ?, "
          "?, ?)",
          {name, category, start_date, start_date, photo_count});
      return c.last_insert_rowid();
    });
  }
  std::int64_t person(const std::string& name) {
    return catalogue_.run_blocking([&](Connection& c) {
      c.execute("INSERT INTO people (name) VALUES (?)", {name});
      return c.last_insert_rowid();
    });
  }
  // A face with its embedding; "[]" makes the placeholder of a photo searched without faces.
  void face(std::int64_t photo_id, const Json& person_id,
            const std::string& embedding = "[0.1, 0.2]") {
    catalogue_.run_blocking([&](Connection& c) {
      c.execute("INSERT INTO faces (photo_id, person_id, confidence) VALUES (?, ?, ?)",
                {photo_id, person_id, embedding == "[]" ? 0.0 : 0.9});
      if (embedding != "[]")
        c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
                  {c.last_insert_rowid(), embedding});
    });
  }
  Rows query(const std::string& sql) {
    return catalogue_.run_blocking([&](Connection& c) { return c.query(sql); });
  }
  void execute(const std::string& sql) {
    catalogue_.run_blocking([&](Connection& c) { c.execute(sql); });
  }

 private:
  asio::thread_pool pool_;
  Catalogue catalogue_;
};

}  // namespace nimbrel::testing
