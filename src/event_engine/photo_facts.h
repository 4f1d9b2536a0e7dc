// Module-internal: what splitting and categorising read from each photo, worked
// out once per photo. Both the public functions of clustering.h and the grouping job
// go through these, so that on a large catalogue every date and every scene-score
// text is parsed once rather than once per use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "database/events_store.h"

namespace nimbrel {

struct PhotoFacts {
  // `taken_at` when it is non-empty; views the photo, which must outlive the facts.
  std::optional<std::string_view> taken_text;
  std::optional<DateTime> taken;  // taken_text parsed, when it parses
  std::optional<std::string> top_category;
  // (lat, lon) when both are numbers and neither is exactly 0.0.
  std::optional<std::pair<double, double>> position;
  // Seconds since 1970 of the UTC instant, when the time reads and its offset is known.
  std::optional<std::int64_t> instant;

  bool dated() const { return taken_text.has_value(); }
};

PhotoFacts read_photo_facts(const GroupingPhoto& photo);
std::vector<PhotoFacts> read_photo_facts(const std::vector<GroupingPhoto>& photos);

// The event groups as lists of indices into `facts`, in event order. With `by_instant`
// the dated photos are ordered and their gaps measured by UTC instant instead of by
// local time text; the caller asks for it only when every readable time has one.
using IndexGroups = std::vector<std::vector<std::size_t>>;
IndexGroups split_into_events(const std::vector<PhotoFacts>& facts, bool by_instant = false);

// True when every photo with a readable time also has its UTC instant (and there is
// at least one): only then may photos be ordered by instant, as mixing instants with
// wall-clock times would order some photos hours off.
bool every_time_has_instant(const std::vector<PhotoFacts>& facts);

// The category of a trip: a holiday when its photos vote for one as for any event,
// else "travel", whatever its scenes.
std::string trip_category(const std::vector<GroupingPhoto>& photos,
                          const std::vector<PhotoFacts>& facts,
                          const std::vector<std::size_t>& members);

// The category of the group `members` (indices into `photos` and `facts`).
// Loop thread only (holiday calendar cache).
std::string event_category(const std::vector<GroupingPhoto>& photos,
                           const std::vector<PhotoFacts>& facts,
                           const std::vector<std::size_t>& members);

}  // namespace nimbrel
