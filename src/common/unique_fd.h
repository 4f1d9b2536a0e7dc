// The one owner of a POSIX file descriptor: closes it when it goes out of scope, so no
// path out of a function leaks it.
//
// A UniqueFd is used by one thread at a time; it only moves, never copies.
#pragma once

#include <unistd.h>

#include <utility>

namespace nimbrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and returns close()'s result, for callers that must see the failure
  // close() may be the first to report (a full disk on some file systems shows only here).
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

  // Closes the descriptor, if any, ignoring close()'s result.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace nimbrel
