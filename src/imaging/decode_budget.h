// The process-wide memory budget for decoding images.
//
// A decode's memory is known from the header before any pixel is decoded: the decoded
// pixels (width x height x bands x bytes per sample, at the scale it decodes at) and,
// for a progressive JPEG that libjpeg decodes, its whole-image coefficient buffer.
// Every decode reserves that estimate first and gives it back when done. Decodes that
// do not fit wait until enough is given back, so a few hostile files cannot pile up
// gigabytes at once; one that could never fit fails at once with a clear error.
//
// Any thread may reserve; reservations block the calling thread (a worker of the pool,
// never the request loop) while they wait. Waiters are served as soon as their own
// reservation fits, so a small thumbnail is not held up behind a large decode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace nimbrel {

inline constexpr std::int64_t DEFAULT_DECODE_BUDGET = std::int64_t{1} << 30;  // 1 GiB

class DecodeBudget {
 public:
  explicit DecodeBudget(std::int64_t capacity);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // The budget every decode in this process draws from; DEFAULT_DECODE_BUDGET until
  // set_capacity() is called (the service does so once at start-up from its flag).
  static DecodeBudget& process();

  // Changes the total. Reservations held keep their share; waiters are woken.
  // Throws std::invalid_argument for a total of 0 or less.
  void set_capacity(std::int64_t bytes);
  std::int64_t capacity() const;
  // Bytes reserved right now, and reservations waiting (for tests and diagnostics).
  std::int64_t in_use() const;
  int waiting() const;

  // Memory held for one decode, given back when the object goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    std::int64_t bytes() const { return bytes_; }

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    std::int64_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside what others hold, then holds them. Throws
  // ImageError when `bytes` exceed the whole budget (`what` names the decode in the
  // message), without waiting.
  Reservation reserve(std::int64_t bytes, const char* what = "image");

  // While one lives on a thread, that thread's reservations never wait: one that does
  // not fit at once fails with an error refused_without_waiting() recognises. For work
  // that holds other decodes off, which must not wait for the memory they hold.
  class NoWaiting {
   public:
    NoWaiting();
    ~NoWaiting();
    NoWaiting(const NoWaiting&) = delete;
    NoWaiting& operator=(const NoWaiting&) = delete;

   private:
    bool before_;
  };
  static bool refused_without_waiting(const std::exception& e);

 private:
  void give_back(std::int64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t capacity_;
  std::int64_t in_use_ = 0;
  int waiting_ = 0;
};

}  // namespace nimbrel
