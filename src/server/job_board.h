// Which jobs run now and how each kind of job last ended: what the page needs to tell
// the truth on every card, in any window and after a reload, kept in the service's
// memory. (The files a scan could not read are kept in the catalogue instead, with
// their scan session.)
//
// Loop only: jobs run on the loop, and so do the routes that read this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/progress.h"

namespace nimbrel {

class JobBoard {
 public:
  // How a job last ended: its final event ("done", "error", "cancelled", or "stopped"
  // when its client went away first) without the plan or the lists it carries, and
  // when it ended, on the catalogue's clock.
  struct Outcome {
    Json event;
    std::string finished_at;
    std::int64_t finished_unix_us = 0;  // the same moment, to order it against the catalogue's
  };

  // `job` wrapped so that it counts as running under `name` (the route's name) from
  // its first step until it sends its final event, fails or is abandoned by its client,
  // and so that the way it ended is kept as that name's outcome.
  Job track(std::string name, Job job);
  // How many streams of `name` run now.
  int running(const std::string& name) const;
  // Keeps `event` as the outcome of `name`, for steps answered without a stream.
  void record(const std::string& name, const Json& event);
  // The last outcome of `name` since the service started, if any.
  std::optional<Outcome> last(const std::string& name) const;

 private:
  friend struct RunningMark;
  std::map<std::string, int> running_;
  std::map<std::string, Outcome> last_;
};

}  // namespace nimbrel
