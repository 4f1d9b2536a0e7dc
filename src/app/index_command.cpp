#include "app/index_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <thread>

#include "app/engine_flags.h"
#include "app/index_library.h"
#include "app/terminal_sink.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_INTERRUPTED = 130;

fs::path absolute_path(const std::string& text) {
  return fs::absolute(fs::path(text)).lexically_normal();
}

// Turns Ctrl-C (or SIGTERM) into a request to stop at the job's next step; a second one
// ends the process at once, which loses nothing committed either.
void watch_signals(asio::signal_set& signals, bool& stop) {
  signals.async_wait([&signals, &stop](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (stop) std::_Exit(EXIT_INTERRUPTED);
    stop = true;
    std::cerr << "\nnimbrel index: stopping after the current step (Ctrl-C again to quit now)"
              << std::endl;
    watch_signals(signals, stop);
  });
}

}  // namespace

int index_command(int argc, char** argv, const fs::path& default_db) {
  CLI::App cli{
      "Catalogues every photo below FOLDER and analyses it: scan, scenes, faces, "
      "events and duplicates, continuing where an earlier run stopped"};
  cli.name("nimbrel index");
  std::string folder;
  std::string db_path;
  std::string models_dir;
  EngineFlags engine;
  cli.add_option("FOLDER", folder, "the library's folder")->required();
  cli.add_option("--db", db_path, "catalogue file (default: the service's)");
  cli.add_option("--models-dir", models_dir,
                 "folder holding the model weights (default: models/ beside the catalogue)");
  IndexOptions options;
  cli.add_flag("--regroup", options.regroup,
               "regroup the events even where that loses event names or photo moves you made "
               "(without it such a regrouping is skipped and the output says so)");
  add_engine_flags(cli, engine);
  CLI11_PARSE(cli, argc, argv);
  if (!apply_engine_flags(engine, "nimbrel index")) return 2;

  const fs::path db = db_path.empty() ? default_db : absolute_path(db_path);
  const fs::path models =
      models_dir.empty() ? db.parent_path() / "models" : absolute_path(models_dir);

  asio::io_context loop(1);
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  asio::thread_pool sqlite_pool(2);
  Catalogue catalogue(db, sqlite_pool);
  try {
    catalogue.init_db();
  } catch (const std::exception& e) {
    std::cerr << "nimbrel index: cannot open the catalogue " << db.string() << ": " << e.what()
              << std::endl;
    return 1;
  }

  bool stop = false;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  watch_signals(signals, stop);

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string stage = "start";
  TerminalSink* current = nullptr;
  const StageSinks sinks = [&](const std::string& name) {
    stage = name;
    auto sink = std::make_unique<TerminalSink>(name, std::cout, terminal, &stop);
    current = sink.get();
    return std::unique_ptr<EventSink>(std::move(sink));
  };
  const auto unreadable = [&current](const std::string& path) {
    if (current) current->note("cannot read " + path);
  };

  std::exception_ptr failure;
  asio::co_spawn(
      loop,
      index_library(catalogue, pool, absolute_path(folder), models, sinks, unreadable, options),
      [&](std::exception_ptr e) {
        failure = std::move(e);
        signals.cancel();
      });
  loop.run();
  pool.join();
  sqlite_pool.join();

  if (!failure) {
    std::cout << "nimbrel index: done" << std::endl;
    return 0;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ClientGone&) {
    std::cerr << "nimbrel index: stopped during " << stage
              << "; run the same command again to continue" << std::endl;
    return EXIT_INTERRUPTED;
  } catch (const std::exception& e) {
    std::cerr << "nimbrel index: " << stage << " failed: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace nimbrel
