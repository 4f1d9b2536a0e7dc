// What plan generation reads from the catalogue: every photo with its event, duplicate
// mark and the names of the people on it, in the plan's photo order (taken_at, then id).
//
// Call from the loop; the read is one connection and one read transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "database/catalogue.h"

namespace nimbrel {

struct PlanPhoto {
  std::string path;
  std::string filename;
  std::optional<std::string> date;  // taken_at, else the event's start
  std::optional<double> quality;
  bool duplicate = false;  // in a group and not the one kept
  std::optional<double> lat, lon;
  std::optional<std::int64_t> event_id;
  std::optional<std::string> event_start;  // the event's start_date, when it has one
  std::string event_name, event_category;
  Json event_size;                  // the event's photo_count as stored (integer or real), or null
  std::vector<std::string> people;  // one name per face, in face order
  std::optional<std::string> content_identifier;  // a Live Photo half's pairing identifier
};

// Rows are taken one at a time: a large catalogue never sits in memory twice.
Task<std::vector<PlanPhoto>> read_plan_photos(Catalogue& catalogue);

}  // namespace nimbrel
