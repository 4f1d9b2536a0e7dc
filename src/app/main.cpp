// Starts the Nimbrel service: reads the flags, prepares the catalogue, and runs the
// one request-serving loop until the process is stopped.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/engine_flags.h"
#include "app/index_command.h"
#include "clip_engine/process_setup.h"
#include "server/app.h"

namespace fs = std::filesystem;

namespace {

// The repository's web/ folder, found from where the executable lives (build/nimbrel),
// falling back to the source tree this binary was built from.
fs::path default_frontend_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
      if (fs::is_directory(dir / "web", ec)) return dir / "web";
    }
  }
  return fs::path(NIMBREL_SOURCE_DIR) / "web";
}

int serve(int argc, char** argv) {
  CLI::App cli{"Nimbrel: a local photo-library organiser served over HTTP"};
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
  std::string db_path;
  std::string frontend_dir;
  std::string models_dir;
  cli.add_option("--host", host, "address to listen on")->capture_default_str();
  cli.add_option("--port", port, "port to listen on")->capture_default_str();
  cli.add_option("--db", db_path,
                 "catalogue file (default: nimbrel.db beside the frontend folder)");
  cli.add_option("--frontend-dir", frontend_dir,
                 "folder holding index.html (default: the repository's web/)");
  cli.add_option("--models-dir", models_dir,
                 "folder holding the model weights (default: models/ beside the catalogue)");
  nimbrel::EngineFlags engine;
  nimbrel::add_engine_flags(cli, engine);
  CLI11_PARSE(cli, argc, argv);
  if (!nimbrel::apply_engine_flags(engine, "nimbrel")) return 2;

  nimbrel::AppConfig config;
  std::error_code ec;
  config.frontend_dir =
      fs::absolute(frontend_dir.empty() ? default_frontend_dir() : fs::path(frontend_dir), ec)
          .lexically_normal();
  config.db_path = db_path.empty() ? config.frontend_dir.parent_path() / "nimbrel.db"
                                   : fs::absolute(fs::path(db_path), ec).lexically_normal();
  config.models_dir = models_dir.empty()
                          ? config.db_path.parent_path() / "models"
                          : fs::absolute(fs::path(models_dir), ec).lexically_normal();
  config.host = host;
  config.port = port;
  return nimbrel::run_app(config);
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::prepare_process_for_inference(argv);
  // What escapes start-up (a path the file system refuses, memory) ends the program with
  // its reason rather than an abort.
  try {
    if (argc > 1 && std::string_view(argv[1]) == "index")
      return nimbrel::index_command(argc - 1, argv + 1,
                                    default_frontend_dir().parent_path() / "nimbrel.db");
    return serve(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << e.what() << std::endl;
    return 1;
  }
}
