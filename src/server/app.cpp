#include "server/app.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <thread>

#include "database/catalogue.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace nimbrel {

std::filesystem::path thumb_cache_dir(const std::filesystem::path& db_path) {
  return db_path.parent_path() / (db_path.filename().string() + ".thumbs");
}

namespace {

// How long a stop waits for streams to reach their next event and for replies under
// way; the process is gone well within five seconds of the signal.
constexpr auto STOP_GRACE = std::chrono::milliseconds(3500);

// The server winds down, then the loop is stopped. What did not end within the grace
// period is dropped with the loop.
Task<> stop_service(asio::io_context& loop, HttpServer& server) {
  co_await server.stop(STOP_GRACE);
  loop.stop();
}

void stop_on_signal(asio::io_context& loop, asio::signal_set& signals, HttpServer& server) {
  signals.async_wait([&loop, &server](const boost::system::error_code& ec, int) {
    if (!ec) asio::co_spawn(loop, stop_service(loop, server), asio::detached);
  });
}

}  // namespace

// The objects are torn down in the order their users need: the pools (whose threads
// finish what they run, such as a catalogue write, and drop what they had not begun)
// while the loop they report to still exists, then the loop, whose coroutines that
// never finished still refer to the services and the catalogue, then those two.
int run_app(const AppConfig& config) {
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  auto pool = std::make_unique<asio::thread_pool>(workers);
  auto sqlite_pool = std::make_unique<asio::thread_pool>(4);
  auto quick_pool = std::make_unique<asio::thread_pool>(2);

  Catalogue catalogue(config.db_path, *sqlite_pool);
  try {
    catalogue.init_db();
  } catch (const std::exception& e) {
    std::cerr << "[DB] Cannot open the catalogue " << config.db_path.string() << ": " << e.what()
              << std::endl;
    return 1;
  }

  Services services{catalogue, *pool, config.frontend_dir, config.models_dir};
  // Thumbnails are kept in a folder beside the catalogue file, named after it.
  services.thumbs = std::make_shared<ThumbCache>(thumb_cache_dir(config.db_path));
  services.quick_pool = quick_pool.get();
  const Router router = build_router();
  {
    asio::io_context loop(1);
    HttpServer server(loop, services, router);
    // Watched from before the first line that says the service is ready.
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    stop_on_signal(loop, signals, server);
    try {
      server.listen(config.host, config.port);
    } catch (const std::exception& e) {
      std::cerr << "[Nimbrel] Cannot listen on " << config.host << ":" << config.port << ": "
                << e.what() << std::endl;
      return 1;
    }
    std::cout << "[Nimbrel] Server spreman." << std::endl;

    loop.run();
    for (auto* p : {pool.get(), sqlite_pool.get(), quick_pool.get()}) p->stop();
    for (auto* p : {pool.get(), sqlite_pool.get(), quick_pool.get()}) p->join();
    pool.reset();
    sqlite_pool.reset();
    quick_pool.reset();
  }
  catalogue.close();
  return 0;
}

}  // namespace nimbrel
