#include "server/job_board.h"

#include <algorithm>

namespace nimbrel {

// Counts one stream as running for as long as it lives in the job's coroutine frame,
// which is destroyed however the job ends.
struct RunningMark {
  RunningMark(JobBoard& board, std::string name) : board_(board), name_(std::move(name)) {
    ++board_.running_[name_];
  }
  ~RunningMark() {
    if (--board_.running_[name_] <= 0) board_.running_.erase(name_);
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  JobBoard& board_;
  std::string name_;
};

namespace {

Task<> run_tracked(JobBoard& board, std::string name, Job job, EventSink& out) {
  const RunningMark mark(board, std::move(name));
  co_await job(out);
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

void ScanProblems::start(std::int64_t session_id) {
  std::erase_if(sessions_, [session_id](const auto& s) { return s.first == session_id; });
  sessions_.emplace_back(session_id, Entry{});
  while (sessions_.size() > MAX_SESSIONS) sessions_.pop_front();
}

void ScanProblems::unreadable(std::int64_t session_id, const std::string& path) {
  for (auto& [id, entry] : sessions_) {
    if (id != session_id) continue;
    ++entry.count;
    if (entry.files.size() < MAX_NAMES) entry.files.push_back(path);
    return;
  }
}

const ScanProblems::Entry* ScanProblems::find(std::int64_t session_id) const {
  for (const auto& [id, entry] : sessions_)
    if (id == session_id) return &entry;
  return nullptr;
}

}  // namespace nimbrel
