// The JSON file Google Takeout writes beside every photo it exports. An export strips or
// rewrites many photos' EXIF blocks; the JSON keeps when the photo was taken (a UTC
// instant) and where. It serves a photo whose own metadata holds no capture time.
//
// Pure functions apart from the reading of the sidecar's file; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/photo_records.h"

namespace nimbrel {

// Takeout cuts the name of a photo's JSON to this many characters, ".json" included.
inline constexpr std::size_t TAKEOUT_NAME_LIMIT = 51;

// The names Takeout may have given the JSON of a file named `name`, most recent style
// first: "X.jpg.supplemental-metadata.json", then "X.jpg.json", each cut to
// TAKEOUT_NAME_LIMIT characters when longer (the cut falls before ".json").
std::vector<std::string> takeout_json_names(const std::string& name);

// What a sidecar says: the capture instant, and a position when it holds one.
struct TakeoutFacts {
  std::int64_t taken_utc = 0;  // seconds since 1970
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
};

// Reads a sidecar's text: photoTakenTime.timestamp (seconds, as text or a number), and
// geoData's latitude and longitude, or geoDataExif's when geoData is absent or 0, 0
// (Takeout's way of saying it has none). Throws std::invalid_argument with the reason
// for a text that is not JSON or holds no usable time.
TakeoutFacts parse_takeout_json(std::string_view text);

// For a photo whose `exif` holds no capture time: looks for its sidecar beside `path`
// and takes the time from it, turned into local time at the photo's position (its own
// GPS first, then the sidecar's) when the zone there is known (source "takeout"), else
// kept in UTC with offset 0 (source "takeout_utc"); the position too, when the photo has
// none. A photo with a capture time is left as it is. A sidecar that cannot be read or
// used changes nothing and is reported by one "[Scanner]" line naming it and the reason.
void take_takeout_time(const std::string& path, PhotoExif& exif);

}  // namespace nimbrel
