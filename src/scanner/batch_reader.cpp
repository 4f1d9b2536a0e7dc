#include "scanner/batch_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "scanner/photo_reader.h"

namespace nimbrel {

struct BatchReader::State {
  explicit State(const asio::any_io_executor& loop, std::vector<std::string> f)
      : files(std::move(f)), results(files.size()), ready(files.size(), false), wake(loop) {}

  const std::vector<std::string> files;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards results and ready
  std::vector<FileReading> results;
  std::vector<bool> ready;
  // Touched on the loop only: workers post their wake-ups there. A wake-up that
  // finds nothing new merely makes take() look again.
  asio::steady_timer wake;
};

BatchReader::BatchReader(asio::thread_pool& pool, const asio::any_io_executor& loop,
                         std::vector<std::string> files)
    : state_(std::make_shared<State>(loop, std::move(files))) {
  const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(threads, state_->files.size());
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(pool, [state = state_] { read_until_done(state); });
  }
}

BatchReader::~BatchReader() { state_->stopped = true; }

std::size_t BatchReader::size() const { return state_->files.size(); }

Task<FileReading> BatchReader::take(std::size_t i) {
  State* s = state_.get();
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->ready[i]) co_return std::move(s->results[i]);
    }
    s->wake.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code cancelled;
    co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

// One worker: claims the next unread file until none is left.
void BatchReader::read_until_done(const std::shared_ptr<State>& state) {
  for (;;) {
    if (state->stopped) return;
    const std::size_t i = state->next.fetch_add(1);
    if (i >= state->files.size()) return;
    FileReading reading = read_single_file(state->files[i]);
    {
      std::lock_guard lock(state->mutex);
      state->results[i] = std::move(reading);
      state->ready[i] = true;
    }
    asio::post(state->wake.get_executor(), [state] { state->wake.cancel(); });
  }
}

}  // namespace nimbrel
