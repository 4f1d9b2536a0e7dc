// Splitting the catalogue's photos into events and choosing each event's category.
//
// Photos are taken in time order; a new event starts wherever the gap to the photo
// before is longer than TIME_GAP_HOURS, or where the two were taken more than
// GPS_DISTANCE_KM apart *and* show a different kind of scene. So a chain of photos
// each a few hours apart stays one event however long it lasts, a photo without a
// position never splits on distance, and a move alone does not split. Photos without
// a date form one last event of their own.
//
// An event's category is a holiday when enough of its photos fall on one (at least
// max(1, floor(3n/10)) of n), otherwise its most frequent scene; "misc" when nothing
// applies.
//
// A photo is read for `taken_at` (absent or empty when undated), `gps_lat`/`gps_lon`
// (absent or 0.0 when unknown) and `clip_labels` (the scene-score JSON object text,
// absent when never analysed). Odd values never fail here: an unreadable date counts as no gap and
// casts no holiday vote, unreadable scores as no scene, a missing coordinate as not far.
//
// Threads: haversine_km, get_top_category and cluster_into_events are pure.
// get_event_category consults the holiday calendar's cache: loop thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/events_store.h"

namespace nimbrel {

inline constexpr double TIME_GAP_HOURS = 6;
inline constexpr double GPS_DISTANCE_KM = 2.0;
inline constexpr double EARTH_RADIUS_KM = 6371.0;

// Holiday keys that only the holiday vote may give: they never count as a scene, even
// where they are a photo's top scene ("christmas" scenes in July are no Christmas).
extern const std::array<std::string_view, 8> HOLIDAY_ONLY;
bool is_holiday_only(std::string_view key);

// Great-circle distance in kilometres between two points given in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// The scene key with the highest score in a `clip_labels` text (a JSON object); among
// equal scores the first in the object's stored order. Nothing for no text, empty or
// non-JSON text, a value that is not a non-empty object, or scores that are not all
// numbers.
std::optional<std::string> get_top_category(const std::optional<std::string>& clip_labels);

// The photos' events: dated photos in `taken_at` text order (stable), split as above,
// then one group of the undated photos in input order, if any.
std::vector<std::vector<GroupingPhoto>> cluster_into_events(std::vector<GroupingPhoto> photos);

// The category of one event group (holiday vote, else scene majority, else "misc").
// Loop thread only.
std::string get_event_category(const std::vector<GroupingPhoto>& group);

}  // namespace nimbrel
