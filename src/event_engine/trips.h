// Trips: the events of a stay away from home joined into one event.
//
// Splitting by time gaps cuts a five-day journey at every night, so its days become
// separate events and the small ones scatter into "Other". With trips on, after the
// events are split:
//
//  - Home is the cell of about HOME_CELL_KM on a side holding the geotagged photos of
//    the most distinct days (the user may set it instead).
//  - An event is away when at least half of its geotagged photos lie more than
//    AWAY_DISTANCE_KM from home. An event without geotagged photos is away when the
//    nearest events on both sides that have some, on the same or the adjacent day, are.
//  - Consecutive away events less than TRIP_JOIN_HOURS apart, with no home photo
//    between them (the last located photo before the gap and the first after it both
//    away), form one trip. A run of one event is a trip only when it spans more than
//    one calendar day; a single day out stays the event it was.
//
// Pure computation over the photos' facts; any thread may call these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/trips_store.h"
#include "event_engine/photo_facts.h"

namespace nimbrel {

inline constexpr double HOME_CELL_KM = 1.0;
inline constexpr double AWAY_DISTANCE_KM = 50.0;
inline constexpr double TRIP_JOIN_HOURS = 48.0;

// The name of the place at a position (the offline geocoder's), or nothing.
using PlaceNamer = std::function<std::optional<std::string>(double lat, double lon)>;

// The home inferred from the photos: the mean position of the geotagged, dated photos
// in the cell with the most distinct days (on a tie, the most photos, then the cell
// met first). Nothing when no dated photo has a position.
std::optional<GeoPoint> infer_home(const std::vector<PhotoFacts>& facts);

// Per event group: whether it is away from `home`, by the rules above.
std::vector<bool> away_events(const std::vector<PhotoFacts>& facts, const IndexGroups& groups,
                              const GeoPoint& home);

// The events with every trip joined into one group, in order; is_trip marks the trips.
struct TripGrouping {
  IndexGroups groups;
  std::vector<bool> is_trip;
};
TripGrouping join_trips(const std::vector<PhotoFacts>& facts, const IndexGroups& groups,
                        const GeoPoint& home, bool by_instant);

// The place that holds most of a group's geotagged photos (the first met on a tie).
std::optional<std::string> main_place(const std::vector<PhotoFacts>& facts,
                                      const std::vector<std::size_t>& members,
                                      const PlaceNamer& name_place);

// "{YYYY}_{MM}_{DD}_{Place}" with spaces in the place written as underscores, like
// the labels of other event names; "Unknown_Date" when the start does not read.
std::string get_trip_name(std::string_view start_date, std::string_view place);

}  // namespace nimbrel
