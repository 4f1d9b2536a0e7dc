// How `nimbrel index` shows a job's progress: one sink per stage, drawing a bar that is
// redrawn in place when the output is a terminal and writing one plain line per event
// otherwise (a log file or a pipe gets no control characters).
//
// A sink also stops its job: once `*stop` is set (by Ctrl-C), the next emit() throws
// ClientGone, and the job unwinds as it does when a page's client goes away, keeping
// every photo it has committed.
//
// Loop only, like the jobs that call it.
#pragma once

#include <ostream>
#include <string>

#include "common/progress.h"

namespace nimbrel {

class TerminalSink : public EventSink {
 public:
  TerminalSink(std::string stage, std::ostream& out, bool terminal, const bool* stop)
      : stage_(std::move(stage)), out_(out), terminal_(terminal), stop_(stop) {}
  // Ends the bar's line, so that the next stage starts on its own.
  ~TerminalSink() override;
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  Task<> emit(const Json& event) override;
  // A line shown above the bar, such as a file the scan could not read.
  void note(const std::string& line);

 private:
  std::string stage_;
  std::ostream& out_;
  bool terminal_;
  const bool* stop_;
  bool bar_open_ = false;
};

// The text of one progress event after its stage's label: the status, "done/total" and
// the percentage where the event has them, its message, and any other plain values
// (a job's summary) as "key=value". `bar_width` > 0 puts a bar of that width first.
std::string progress_text(const Json& event, int bar_width);

}  // namespace nimbrel
