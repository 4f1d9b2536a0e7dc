// Failures of libvips with reasons of their own.
//
// libvips keeps one error text for the whole process: every failing call, on any thread,
// appends its lines, and any thread may clear it. Read right after a failure it may hold
// another file's failure besides this one's, or lose this one's to another thread's clear.
// So a text read while other libvips work runs is never given as a reason. Instead, a
// call that failed with a libvips reason is run once more alone, with every other stretch
// of libvips work held off, and the text libvips gives that second run is the reason.
// Failures are rare, so the pause they cost the other threads is short and seldom.
//
// VipsWork marks a stretch of libvips work that may record an error (it waits while a
// failed call runs alone); guarded() in image_io.cpp holds one, and so must any other
// code that calls libvips. own_vips_errors() wraps a whole operation that starts from a
// file, so that running it again decodes the file afresh.
//
// Any thread. A thread inside own_vips_errors() or holding a VipsWork may nest either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "imaging/image_io.h"

namespace nimbrel {

// A failure whose reason is libvips' error text. Thrown by the conversions of libvips
// errors in this room; its text is the call's own once own_vips_errors() has rerun it.
class VipsFailure : public ImageError {
 public:
  explicit VipsFailure(const std::string& what) : ImageError(what) {}
};

class VipsWork {
 public:
  VipsWork();
  ~VipsWork();
  VipsWork(const VipsWork&) = delete;
  VipsWork& operator=(const VipsWork&) = delete;

 private:
  bool held_;
};

// What libvips' error text holds now, as one line (repeated lines once), and empties it;
// `fallback` when it holds nothing.
std::string take_vips_error(const char* fallback);

namespace vips_errors_detail {
// Runs `first`; when it throws VipsFailure, runs `again` alone and throws its failure
// (or returns normally when it succeeds, and `first` had no side effects to repeat).
void run_owning_errors(const std::function<void()>& first, const std::function<void()>& again);
}  // namespace vips_errors_detail

// Runs `fn` (an operation that opens its file itself); a VipsFailure escaping it is
// replaced by the failure of `fn` run again alone, whose text is its own. When the second
// run succeeds its result is returned: the first failed for a reason outside the file.
template <class F>
auto own_vips_errors(F fn) -> decltype(fn()) {
  using Result = decltype(fn());
  if constexpr (std::is_void_v<Result>) {
    vips_errors_detail::run_owning_errors(fn, fn);
  } else {
    std::optional<Result> result;
    const auto run = [&] { result.emplace(fn()); };
    vips_errors_detail::run_owning_errors(run, run);
    return std::move(*result);
  }
}

}  // namespace nimbrel
