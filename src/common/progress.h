// How a job reports progress without knowing about HTTP.
//
// A job is a coroutine on the loop that is handed an EventSink and calls
// `co_await out.emit(event)` once per progress event. emit() returns only after the
// event is on its way to the client and the stream's pause has passed, so a job
// advances only as fast as its client reads. When the client has gone away emit()
// throws ClientGone: the job unwinds, RAII closes its connections, and writes it had
// not committed roll back.
#pragma once

#include <functional>
#include <stdexcept>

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

}  // namespace nimbrel
