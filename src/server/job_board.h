// Which jobs run now, and which files the recent scans could not read: what the
// page needs to tell the truth after a reload, kept in the service's memory.
//
// Loop only: jobs run on the loop, and so do the routes that read this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/progress.h"

namespace nimbrel {

class JobBoard {
 public:
  // `job` wrapped so that it counts as running under `name` (the route's name) from
  // its first step until it ends, fails or is abandoned by its client.
  Job track(std::string name, Job job);
  // How many streams of `name` run now.
  int running(const std::string& name) const;

 private:
  friend struct RunningMark;
  std::map<std::string, int> running_;
};

// The files a scan session could not read, most recent sessions only.
class ScanProblems {
 public:
  static constexpr std::size_t MAX_SESSIONS = 32;
  static constexpr std::size_t MAX_NAMES = 200;

  struct Entry {
    std::int64_t count = 0;          // every unreadable file of the session
    std::vector<std::string> files;  // the first MAX_NAMES of them, in listing order
  };

  void start(std::int64_t session_id);
  void unreadable(std::int64_t session_id, const std::string& path);
  // Null when this process has not scanned the session (it ran before a restart).
  const Entry* find(std::int64_t session_id) const;

 private:
  std::deque<std::pair<std::int64_t, Entry>> sessions_;
};

}  // namespace nimbrel
