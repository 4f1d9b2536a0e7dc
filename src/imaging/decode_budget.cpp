#include "imaging/decode_budget.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "imaging/image_io.h"

namespace nimbrel {

namespace {

std::string mib(std::int64_t bytes) {
  return std::to_string((bytes + (std::int64_t{1} << 20) - 1) >> 20) + " MiB";
}

thread_local bool never_wait = false;

class WouldWait : public ImageError {
 public:
  explicit WouldWait(const char* what)
      : ImageError(std::string(what) + " would wait for the decode budget", true) {}
};

}  // namespace

DecodeBudget::DecodeBudget(std::int64_t capacity) : capacity_(capacity) {
  if (capacity <= 0) throw std::invalid_argument("decode budget must be positive");
}

DecodeBudget& DecodeBudget::process() {
  static DecodeBudget budget(DEFAULT_DECODE_BUDGET);
  return budget;
}

void DecodeBudget::set_capacity(std::int64_t bytes) {
  if (bytes <= 0) throw std::invalid_argument("decode budget must be positive");
  {
    const std::lock_guard lock(mutex_);
    capacity_ = bytes;
  }
  freed_.notify_all();
}

std::int64_t DecodeBudget::capacity() const {
  const std::lock_guard lock(mutex_);
  return capacity_;
}

std::int64_t DecodeBudget::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

int DecodeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

DecodeBudget::Reservation DecodeBudget::reserve(std::int64_t bytes, const char* what) {
  if (bytes < 0) bytes = 0;
  std::unique_lock lock(mutex_);
  if (bytes > capacity_) {
    throw ImageError(std::string(what) + " needs " + mib(bytes) + " to decode, more than the " +
                         mib(capacity_) + " decode budget",
                     true);
  }
  if (never_wait && in_use_ + bytes > capacity_) throw WouldWait(what);
  // The capacity may shrink while waiting; a reservation that no longer fits at all
  // fails instead of waiting forever.
  ++waiting_;
  freed_.wait(lock, [&] { return bytes > capacity_ || in_use_ + bytes <= capacity_; });
  --waiting_;
  if (bytes > capacity_) {
    throw ImageError(std::string(what) + " needs " + mib(bytes) + " to decode, more than the " +
                         mib(capacity_) + " decode budget",
                     true);
  }
  in_use_ += bytes;
  return Reservation(this, bytes);
}

DecodeBudget::NoWaiting::NoWaiting() : before_(never_wait) { never_wait = true; }
DecodeBudget::NoWaiting::~NoWaiting() { never_wait = before_; }

bool DecodeBudget::refused_without_waiting(const std::exception& e) {
  return dynamic_cast<const WouldWait*>(&e) != nullptr;
}

void DecodeBudget::give_back(std::int64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  freed_.notify_all();
}

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Reservation::~Reservation() { release(); }

void DecodeBudget::Reservation::release() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace nimbrel
