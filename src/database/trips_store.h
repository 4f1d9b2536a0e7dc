// What trips and time zones add to the catalogue: each photo's offset from UTC with
// where it came from, and the home the user chose.
//
// add_trip_columns runs inside init_db's connection; the home operations are one
// connection and one transaction each. Call those from the loop.
#pragma once

#include <optional>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/connection.h"

namespace nimbrel {

// Adds photos.utc_offset_minutes (the photo's offset from UTC at its capture time) and
// photos.utc_offset_source ("exif" when the camera wrote it, "gps" when it was worked
// out from the position, null when unknown), and the one-row home_place table. Only
// what is missing is added, so it may run on every start.
void add_trip_columns(Connection& c);

// A place on the globe in degrees, south and west negative.
struct GeoPoint {
  double lat = 0;
  double lon = 0;
  bool operator==(const GeoPoint&) const = default;
};

// The home the user set, if any.
Task<std::optional<GeoPoint>> read_home_place(Catalogue& catalogue);
// Sets the home (nullopt forgets it, so that the grouping infers it again).
Task<> set_home_place(Catalogue& catalogue, std::optional<GeoPoint> home);

}  // namespace nimbrel
