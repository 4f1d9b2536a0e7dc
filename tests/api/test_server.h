// The real service in-process on an ephemeral loopback port: the real route table,
// the real catalogue file in a temporary folder, and room for a test's own routes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "database/catalogue.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace nimbrel::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("nimbrel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class TestServer {
 public:
  static constexpr int WORKERS = 2;  // threads of the worker pool
  // `extra` may add routes after the real ones.
  explicit TestServer(std::function<void(Router&)> extra = {})
      : frontend_(dir_.path() / "web"), catalogue_(dir_.path() / "nimbrel.db", sqlite_pool_) {
    std::filesystem::create_directories(frontend_);
    catalogue_.init_db();
    router_ = build_router();
    if (extra) extra(router_);
    services_ =
        std::make_unique<Services>(Services{catalogue_, pool_, frontend_, dir_.path() / "models"});
    services_->quick_pool = &quick_pool_;
    services_->thumbs = std::make_shared<ThumbCache>(dir_.path() / "nimbrel.db.thumbs");
    server_ = std::make_unique<HttpServer>(*loop_, *services_, router_);
    port_ = server_->listen("127.0.0.1", 0);
    thread_ = std::thread([this] { loop_->run(); });
  }
  // Work the pools run reports to the loop, and coroutines the loop never finished
  // refer to the services: the pools finish first, then the loop goes, then the rest.
  ~TestServer() {
    loop_->stop();
    thread_.join();
    pool_.join();
    sqlite_pool_.join();
    quick_pool_.join();
    server_.reset();
    loop_.reset();
  }
  unsigned short port() const { return port_; }
  // Call before the first request that needs the models.
  void set_models_dir(const std::filesystem::path& dir) { services_->models_dir = dir; }
  Catalogue& catalogue() { return catalogue_; }
  const std::filesystem::path& frontend() const { return frontend_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  Services& services() { return *services_; }

 private:
  TempDir dir_;
  std::filesystem::path frontend_;
  std::unique_ptr<boost::asio::io_context> loop_ = std::make_unique<boost::asio::io_context>(1);
  boost::asio::thread_pool pool_{WORKERS};
  boost::asio::thread_pool sqlite_pool_{2};
  boost::asio::thread_pool quick_pool_{1};
  Catalogue catalogue_;
  Router router_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace nimbrel::testing
