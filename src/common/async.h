// The concurrency model: one request-serving loop (an io_context run by one thread)
// and one shared worker pool. Coroutines live on the loop; blocking or heavy work is
// handed to a pool with run_on, and the coroutine resumes on the loop afterwards.
#pragma once

#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace nimbrel {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

// g++ 12 destroys twice a closure or other aggregate that is passed by value straight
// into a coroutine, so run_on hands its function over inside a unique_ptr instead, and
// the initiation below captures only pointers. Code elsewhere follows the same rule:
// name a lambda before passing it to a coroutine, or pass it to a plain function.
template <class F>
Task<std::invoke_result_t<F>> run_on_impl(asio::thread_pool* target, std::unique_ptr<F> fn) {
  using R = std::invoke_result_t<F>;
  F* work_fn = fn.get();
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto* out = &result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [work_fn, target, out](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*target,
                   [handler = std::move(handler), work_fn, out, work = std::move(work)]() mutable {
                     std::exception_ptr error;
                     try {
                       if constexpr (std::is_void_v<R>) {
                         (*work_fn)();
                         out->emplace(true);
                       } else {
                         out->emplace((*work_fn)());
                       }
                     } catch (...) {
                       error = std::current_exception();
                     }
                     auto ex = work.get_executor();
                     asio::dispatch(ex, [handler = std::move(handler), error,
                                         work = std::move(work)]() mutable { handler(error); });
                   });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on a thread of `pool` while the calling coroutine waits; resumes on the
// caller's executor with fn's result, or rethrows fn's exception there. The caller's
// executor is kept busy meanwhile, so a loop with nothing else to do does not return.
template <class F>
Task<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
  static_assert(
      std::is_trivially_destructible_v<F>,
      "run_on: capture by reference ([&]) - g++ 12 destroys by-value captures of a lambda "
      "temporary in a co_await expression twice; the caller waits, so references are safe");
  return detail::run_on_impl(&pool, std::make_unique<F>(std::move(fn)));
}

// Suspends the calling coroutine for `d` without holding up the loop.
inline Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Gives other work queued on the loop a turn before continuing.
inline Task<> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs the task `make` returns on a loop of its own until it ends, and rethrows what it
// threw; for programs and tests without a service loop. `make` lives until then, so a
// coroutine lambda's captures stay valid while its task runs.
inline void run_to_completion(const std::function<Task<>()>& make) {
  asio::io_context loop(1);
  std::exception_ptr error;
  asio::co_spawn(loop, make(), [&error](std::exception_ptr e) { error = std::move(e); });
  loop.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace nimbrel
