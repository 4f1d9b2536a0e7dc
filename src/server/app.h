// The application object: owns the loop, the worker pool, the catalogue's SQLite pool
// and the HTTP server, and runs the start-up sequence. Used by main() and by tests that
// want the real service in-process.
#pragma once

#include <filesystem>
#include <string>

namespace nimbrel {

struct AppConfig {
  std::filesystem::path frontend_dir;
  std::filesystem::path db_path;
  std::filesystem::path models_dir;
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
};

// The thumbnail cache's folder for the catalogue at `db_path`: beside it, named after it.
std::filesystem::path thumb_cache_dir(const std::filesystem::path& db_path);

// Initialises the catalogue, prints the start-up lines and serves until stopped.
// Returns the process exit code: non-zero when the catalogue or the port cannot be had.
int run_app(const AppConfig& config);

}  // namespace nimbrel
