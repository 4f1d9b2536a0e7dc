// The photos a job left for its next run, and how its progress events name them.
//
// Plain value type, used on the loop by one job at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"

namespace nimbrel {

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
