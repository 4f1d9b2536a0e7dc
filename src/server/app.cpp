#include "server/app.h"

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

int run_app(const AppConfig& config) {
  asio::io_context loop(1);
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  asio::thread_pool pool(workers);
  asio::thread_pool sqlite_pool(4);
  asio::thread_pool quick_pool(2);

  Catalogue catalogue(config.db_path, sqlite_pool);
  try {
    catalogue.init_db();
  } catch (const std::exception& e) {
    std::cerr << "[DB] Cannot open the catalogue " << config.db_path.string() << ": " << e.what()
              << std::endl;
    return 1;
  }

  Services services{catalogue, pool, config.frontend_dir, config.models_dir};
  // Thumbnails are kept in a folder beside the catalogue file, named after it.
  services.thumbs = std::make_shared<ThumbCache>(thumb_cache_dir(config.db_path));
  services.quick_pool = &quick_pool;
  const Router router = build_router();
  HttpServer server(loop, services, router);
  try {
    server.listen(config.host, config.port);
  } catch (const std::exception& e) {
    std::cerr << "[Nimbrel] Cannot listen on " << config.host << ":" << config.port << ": "
              << e.what() << std::endl;
    return 1;
  }
  std::cout << "[Nimbrel] Server spreman." << std::endl;

  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&loop](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  pool.stop();
  sqlite_pool.stop();
  quick_pool.stop();
  pool.join();
  sqlite_pool.join();
  quick_pool.join();
  return 0;
}

}  // namespace nimbrel
