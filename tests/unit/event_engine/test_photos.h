// Photos and scene-score texts as the catalogue holds them, for the event tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/json_text.h"
#include "database/events_store.h"

namespace nimbrel::testing {

// The analysis writes scores for these keys, in this order.
inline constexpr const char* SCENE_KEYS[] = {
    "beach",      "mountain", "city",  "food",      "birthday",  "wedding",    "family",
    "sport",      "travel",   "night", "nature",    "pets",      "portrait",   "screenshot",
    "document",   "car",      "baby",  "halloween", "christmas", "graduation", "concert",
    "playground", "snow",     "pool",  "school",    "new_year",  "easter",
};

// A stored scene-score text: every key present (0.0 unless given), in stored order.
inline std::string labels(std::initializer_list<std::pair<const char*, double>> scores) {
  Json object = Json::object();
  for (const char* key : SCENE_KEYS) object[key] = 0.0;
  for (const auto& [key, score] : scores) object[key] = score;
  return json_dumps(object);
}

// Labels whose top scene is `key`.
inline std::string top(const char* key) { return labels({{key, 0.9}}); }

struct PhotoSpec {
  std::optional<std::string> taken_at = {};
  std::optional<std::string> clip_labels = {};
  std::optional<double> lat = {};
  std::optional<double> lon = {};
};

// A photo as the grouping reads it; `id` and `path` identify it in assertions.
inline GroupingPhoto photo(int id, const PhotoSpec& spec) {
  return {.id = id,
          .path = "/photos/" + std::to_string(id) + ".jpg",
          .taken_at = spec.taken_at,
          .gps_lat = spec.lat,
          .gps_lon = spec.lon,
          .clip_labels = spec.clip_labels,
          .utc_offset_minutes = std::nullopt};
}

}  // namespace nimbrel::testing
