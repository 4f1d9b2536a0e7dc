// How a job reports progress without knowing about HTTP.
//
// A job is a coroutine on the loop that is handed an EventSink and calls
// `co_await out.emit(event)` once per progress event. emit() returns only after the
// event is on its way to the client and the stream's pause has passed, so a job
// advances only as fast as its client reads. When the client has gone away emit()
// throws ClientGone: the job unwinds, RAII closes its connections, and writes it had
// not committed roll back.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/async.h"
#include "common/json.h"

namespace nimbrel {

class ClientGone : public std::runtime_error {
 public:
  ClientGone() : std::runtime_error("client went away") {}
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Task<> emit(const Json& event) = 0;
};

// A job as the stream procedure runs it.
using Job = std::function<Task<>(EventSink&)>;

// The photos a job could not finish for a reason that may pass (the decode budget, a read
// error, a model that failed) and left untouched, so that its next run takes them again.
// The job's events carry them after their usual keys: "retry_later", the number so far,
// from the first such photo on; and on the last event "retry_later_photos", the first
// NAMED_LIMIT of them as {"id", "path", "error"}, so a run over a library on a lost disk
// still sends short events. Used on the loop by one job.
class RetryLater {
 public:
  static constexpr std::size_t NAMED_LIMIT = 100;

  void add(std::int64_t photo_id, const std::string& path, const std::string& error) {
    ++count_;
    if (named_.size() >= NAMED_LIMIT) return;
    Json photo = Json::object();
    photo["id"] = photo_id;
    photo["path"] = path;
    photo["error"] = error;
    named_.push_back(std::move(photo));
  }
  std::int64_t count() const { return count_; }

  // Appends the keys to a progress event; `last` for the job's last event.
  void append_to(Json& event, bool last) const {
    if (count_ == 0) return;
    event["retry_later"] = count_;
    if (last) event["retry_later_photos"] = named_;
  }

 private:
  std::int64_t count_ = 0;
  Json named_ = Json::array();
};

}  // namespace nimbrel
