#include "imaging/vips_errors.h"

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <vips/vips.h>

namespace nimbrel {

namespace {

// A gate that many stretches of libvips work pass together and one rerun passes alone.
// A rerun waiting goes first: new stretches wait behind it, so a busy scan cannot keep it
// out. Reentry on one thread is counted per thread, never locked twice.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !alone_ && waiting_alone_ == 0; });
    ++inside_;
  }
  void leave() {
    const std::lock_guard lock(mutex_);
    if (--inside_ == 0) changed_.notify_all();
  }
  void enter_alone() {
    std::unique_lock lock(mutex_);
    ++waiting_alone_;
    changed_.wait(lock, [this] { return !alone_ && inside_ == 0; });
    --waiting_alone_;
    alone_ = true;
  }
  void leave_alone() {
    const std::lock_guard lock(mutex_);
    alone_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int waiting_alone_ = 0;
  bool alone_ = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

// This thread's standing: how deep in VipsWork, whether it runs alone, and how deep in
// own_vips_errors (only the outermost reruns).
thread_local int work_depth = 0;
thread_local bool running_alone = false;
thread_local int owning_depth = 0;

struct Owning {
  Owning() { ++owning_depth; }
  ~Owning() { --owning_depth; }
  Owning(const Owning&) = delete;
  Owning& operator=(const Owning&) = delete;
};

class Alone {
 public:
  Alone() {
    gate().enter_alone();
    running_alone = true;
    vips_error_clear();
  }
  ~Alone() {
    vips_error_clear();
    running_alone = false;
    gate().leave_alone();
  }
  Alone(const Alone&) = delete;
  Alone& operator=(const Alone&) = delete;
};

}  // namespace

VipsWork::VipsWork() : held_(!running_alone && work_depth == 0) {
  if (held_) gate().enter();
  ++work_depth;
}

VipsWork::~VipsWork() {
  --work_depth;
  if (held_) gate().leave();
}

std::string take_vips_error(const char* fallback) {
  std::istringstream lines(vips_error_buffer());
  vips_error_clear();
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || out.find(line) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out.empty() ? fallback : out;
}

namespace vips_errors_detail {

void run_owning_errors(const std::function<void()>& first, const std::function<void()>& again) {
  // Nested in another such operation, or inside a stretch of work that cannot wait for
  // the others to leave: the outer one reruns.
  if (owning_depth > 0 || work_depth > 0 || running_alone) {
    first();
    return;
  }
  {
    const Owning owning;
    try {
      first();
      return;
    } catch (const VipsFailure&) {
      // Its text may be anyone's: found again below.
    }
  }
  const Owning owning;
  const Alone alone;
  const DecodeBudget::NoWaiting no_waiting;
  try {
    again();
  } catch (const VipsFailure&) {
    throw;
  } catch (const ImageError& e) {
    // The rerun could not have its memory without waiting for decodes that wait for it:
    // the failure stands, under a reason of our own.
    if (DecodeBudget::refused_without_waiting(e)) throw ImageError("image could not be decoded");
    throw;
  }
}

}  // namespace vips_errors_detail

}  // namespace nimbrel
