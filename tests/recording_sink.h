// An event sink for job tests: keeps every event's text form, in order, and lets a
// test act while the job waits for its client, between two of its steps.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "common/progress.h"

namespace nimbrel::test {

class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(std::function<void(const Json&)> on_event = {})
      : on_event_(std::move(on_event)) {}
  Task<> emit(const Json& event) override {
    events.push_back(json_dumps(event));
    if (on_event_) on_event_(event);
    co_return;
  }
  std::vector<std::string> events;

 private:
  std::function<void(const Json&)> on_event_;
};

}  // namespace nimbrel::test
