#include "server/job_board.h"

#include "database/catalogue.h"

namespace nimbrel {

// Counts one stream as running until released: when the job sends its final event, or
// at the latest when the job's coroutine frame is destroyed, however the job ends.
struct RunningMark {
  RunningMark(JobBoard& board, std::string name) : board_(board), name_(std::move(name)) {
    ++board_.running_[name_];
  }
  ~RunningMark() { release(); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    if (--board_.running_[name_] <= 0) board_.running_.erase(name_);
  }

 private:
  JobBoard& board_;
  std::string name_;
  bool released_ = false;
};

namespace {

bool is_final(const Json& event) {
  const auto it = event.find("status");
  if (it == event.end() || !it->is_string()) return false;
  const auto& status = it->get_ref<const std::string&>();
  return status == "done" || status == "error" || status == "cancelled";
}

// Passes every event on; at the final one the job stops counting as running before
// the event leaves, so that a page asking right after reading it is told the truth.
class RecordingSink : public EventSink {
 public:
  RecordingSink(EventSink& out, JobBoard& board, RunningMark& mark, std::string name)
      : out_(out), board_(board), mark_(mark), name_(std::move(name)) {}

  Task<> emit(const Json& event) override {
    if (is_final(event)) {
      ended_ = true;
      board_.record(name_, event);
      mark_.release();
    }
    co_await out_.emit(event);
  }
  bool ended() const { return ended_; }

 private:
  EventSink& out_;
  JobBoard& board_;
  RunningMark& mark_;
  std::string name_;
  bool ended_ = false;
};

Json status_event(const char* status, const std::string& message) {
  Json e = Json::object();
  e["status"] = status;
  if (!message.empty()) e["message"] = message;
  return e;
}

Task<> run_tracked(JobBoard& board, std::string name, Job job, EventSink& out) {
  RunningMark mark(board, name);
  RecordingSink sink(out, board, mark, name);
  try {
    co_await job(sink);
  } catch (const ClientGone&) {
    if (!sink.ended()) board.record(name, status_event("stopped", ""));
    throw;
  } catch (const std::exception& e) {
    // The frame turns this into the stream's error event.
    if (!sink.ended()) board.record(name, status_event("error", e.what()));
    throw;
  }
}

}  // namespace

Job JobBoard::track(std::string name, Job job) {
  return [this, name = std::move(name), job = std::move(job)](EventSink& out) {
    return run_tracked(*this, name, job, out);
  };
}

int JobBoard::running(const std::string& name) const {
  const auto it = running_.find(name);
  return it == running_.end() ? 0 : it->second;
}

void JobBoard::record(const std::string& name, const Json& event) {
  // The board keeps the summary a card shows (counts, a message), not the lists and maps
  // a final event carries (a plan, every event of the library, the unreadable files, a
  // plan's sources): the page has those from the stream, and the status, which repeats
  // the board on every poll, would otherwise write out megabytes on the loop each time.
  // They are left out member by member rather than copied and dropped: this runs on the
  // loop, and a plan's maps hold an entry per photo (copying them at a million photos
  // held the loop for 0.75 s).
  constexpr std::size_t SUMMARY_MEMBERS = 64;
  Json kept = Json::object();
  if (event.is_object()) {
    for (auto it = event.begin(); it != event.end(); ++it) {
      const Json& value = it.value();
      const bool list = value.is_array() || (value.is_object() && value.size() > SUMMARY_MEMBERS);
      if (it.key() != "plan" && !list) kept[it.key()] = value;
    }
  } else {
    kept = event;
  }
  last_[name] = Outcome{std::move(kept), local_iso_now(), unix_micros_now()};
}

std::optional<JobBoard::Outcome> JobBoard::last(const std::string& name) const {
  const auto it = last_.find(name);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nimbrel
