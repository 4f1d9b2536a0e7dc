#include "event_engine/clustering.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "common/json_text.h"
#include "event_engine/holidays.h"
#include "event_engine/photo_facts.h"

namespace nimbrel {

const std::array<std::string_view, 8> HOLIDAY_ONLY = {
    "easter",    "new_year",    "christmas",   "halloween",
    "valentine", "fathers_day", "mothers_day", "thanksgiving",
};

bool is_holiday_only(std::string_view key) {
  return std::find(HOLIDAY_ONLY.begin(), HOLIDAY_ONLY.end(), key) != HOLIDAY_ONLY.end();
}

namespace {

// Screens and paper say nothing about where an event is, so they neither mark a
// change of scene nor win a scene vote while any real scene is present.
bool is_screen_or_paper(std::string_view key) { return key == "screenshot" || key == "document"; }

std::optional<double> usable_coordinate(const std::optional<double>& value) {
  // 0.0 is what broken GPS blocks write; it is treated as no position at all.
  if (!value || *value == 0.0) return std::nullopt;
  return value;
}

std::optional<std::string> top_of(const Json& labels) {
  if (!labels.is_object() || labels.empty()) return std::nullopt;
  const Json* best_value = nullptr;
  const std::string* best_key = nullptr;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!it.value().is_number()) return std::nullopt;
    // Strictly greater: the first of equal scores, in stored order, keeps the place.
    if (!best_value || it.value().get<double>() > best_value->get<double>()) {
      best_value = &it.value();
      best_key = &it.key();
    }
  }
  return *best_key;
}

// The scene scores as detect_holiday reads them: null or empty text means no scores
// (an empty object); anything that is not JSON text gives nothing, i.e. no vote.
std::optional<Json> labels_for_vote(const GroupingPhoto& photo) {
  if (!photo.clip_labels || photo.clip_labels->empty()) return Json::object();
  try {
    return json_parse(*photo.clip_labels);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Counts in first-seen order, so that the first key to reach the highest count wins.
class Tally {
 public:
  void add(std::string_view key) {
    auto it =
        std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts_.end()) {
      counts_.emplace_back(std::string(key), 1);
    } else {
      ++it->second;
    }
  }
  bool empty() const { return counts_.empty(); }
  const std::pair<std::string, std::size_t>& most_common() const {
    return *std::max_element(counts_.begin(), counts_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
  }

 private:
  std::vector<std::pair<std::string, std::size_t>> counts_;
};

std::optional<std::string> holiday_by_vote(const std::vector<GroupingPhoto>& photos,
                                           const std::vector<PhotoFacts>& facts,
                                           const std::vector<std::size_t>& members) {
  Tally votes;
  for (const std::size_t i : members) {
    const PhotoFacts& f = facts[i];
    // Outside every holiday window detection gives nothing whatever the scores, so
    // the scores are only parsed for the few photos inside one.
    if (!f.taken || !in_holiday_window(*f.taken)) continue;
    const std::optional<Json> labels = labels_for_vote(photos[i]);
    if (!labels) continue;
    try {
      if (auto key = detect_holiday(*f.taken, *labels)) votes.add(*key);
    } catch (const std::invalid_argument&) {
      // Scores of the wrong shape: this photo casts no vote.
    }
  }
  if (votes.empty()) return std::nullopt;
  const auto& [key, count] = votes.most_common();
  const std::size_t threshold = std::max<std::size_t>(1, 3 * members.size() / 10);
  if (count < threshold) return std::nullopt;
  return key;
}

std::optional<std::string> scene_majority(const std::vector<PhotoFacts>& facts,
                                          const std::vector<std::size_t>& members,
                                          bool with_screens) {
  Tally scenes;
  for (const std::size_t i : members) {
    const auto& top = facts[i].top_category;
    if (!top || is_holiday_only(*top) || (!with_screens && is_screen_or_paper(*top))) continue;
    scenes.add(*top);
  }
  if (scenes.empty()) return std::nullopt;
  return scenes.most_common().first;
}

}  // namespace

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
  const double dphi = (lat2 - lat1) * DEG_TO_RAD;
  const double dlambda = (lon2 - lon1) * DEG_TO_RAD;
  const double a = std::pow(std::sin(dphi / 2), 2) + std::cos(lat1 * DEG_TO_RAD) *
                                                         std::cos(lat2 * DEG_TO_RAD) *
                                                         std::pow(std::sin(dlambda / 2), 2);
  // Rounding can push `a` a hair above 1 for antipodal points; asin would then give NaN.
  return EARTH_RADIUS_KM * 2 * std::asin(std::sqrt(std::clamp(a, 0.0, 1.0)));
}

std::optional<std::string> get_top_category(const std::optional<std::string>& clip_labels) {
  if (!clip_labels || clip_labels->empty()) return std::nullopt;
  try {
    return top_of(json_parse(*clip_labels));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

PhotoFacts read_photo_facts(const GroupingPhoto& photo) {
  PhotoFacts f;
  if (photo.taken_at && !photo.taken_at->empty()) {
    f.taken_text = std::string_view(*photo.taken_at);
    f.taken = parse_iso_datetime(*f.taken_text);
  }
  const auto lat = usable_coordinate(photo.gps_lat);
  const auto lon = usable_coordinate(photo.gps_lon);
  if (lat && lon) f.position = std::make_pair(*lat, *lon);
  f.top_category = get_top_category(photo.clip_labels);
  if (f.taken && !f.taken->has_zone() && photo.utc_offset_minutes) {
    const DateTime& t = *f.taken;
    f.instant = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
                t.second - *photo.utc_offset_minutes * 60;
  }
  return f;
}

std::vector<PhotoFacts> read_photo_facts(const std::vector<GroupingPhoto>& photos) {
  std::vector<PhotoFacts> facts;
  facts.reserve(photos.size());
  for (const GroupingPhoto& photo : photos) facts.push_back(read_photo_facts(photo));
  return facts;
}

namespace {

double gap_hours(const PhotoFacts& earlier, const PhotoFacts& later) {
  // A date that does not read, or a zoned time next to a naive one, gives no gap:
  // such a photo stays with its neighbour rather than splitting on a guess.
  if (!earlier.taken || !later.taken) return 0.0;
  const auto seconds = seconds_between(*later.taken, *earlier.taken);
  return seconds ? std::abs(*seconds) / 3600.0 : 0.0;
}

bool starts_new_event(const PhotoFacts& last, const PhotoFacts& photo, bool by_instant) {
  const double gap = by_instant && last.instant && photo.instant
                         ? static_cast<double>(*photo.instant - *last.instant) / 3600.0
                         : gap_hours(last, photo);
  if (gap > TIME_GAP_HOURS) return true;
  const bool far = last.position && photo.position &&
                   haversine_km(last.position->first, last.position->second, photo.position->first,
                                photo.position->second) > GPS_DISTANCE_KM;
  const bool scene_changed =
      last.top_category && photo.top_category && *last.top_category != *photo.top_category &&
      !is_screen_or_paper(*last.top_category) && !is_screen_or_paper(*photo.top_category);
  return far && scene_changed;
}

}  // namespace

bool every_time_has_instant(const std::vector<PhotoFacts>& facts) {
  bool any = false;
  for (const PhotoFacts& f : facts) {
    if (!f.taken) continue;
    if (!f.instant) return false;
    any = true;
  }
  return any;
}

IndexGroups split_into_events(const std::vector<PhotoFacts>& facts, bool by_instant) {
  std::vector<std::size_t> dated, undated;
  for (std::size_t i = 0; i < facts.size(); ++i) (facts[i].dated() ? dated : undated).push_back(i);
  // Text order is time order for the catalogue's fixed form; byte order of UTF-8 is
  // code point order, so odd texts sort the same way everywhere.
  std::stable_sort(dated.begin(), dated.end(), [&](std::size_t a, std::size_t b) {
    const PhotoFacts& x = facts[a];
    const PhotoFacts& y = facts[b];
    if (by_instant) {
      // A text that does not read has no instant: those few go first, by text.
      if (x.instant.has_value() != y.instant.has_value()) return !x.instant.has_value();
      if (x.instant && *x.instant != *y.instant) return *x.instant < *y.instant;
    }
    return *x.taken_text < *y.taken_text;
  });

  IndexGroups groups;
  for (std::size_t k = 0; k < dated.size(); ++k) {
    if (k == 0 || starts_new_event(facts[dated[k - 1]], facts[dated[k]], by_instant))
      groups.emplace_back();
    groups.back().push_back(dated[k]);
  }
  if (!undated.empty()) groups.push_back(std::move(undated));
  return groups;
}

std::string event_category(const std::vector<GroupingPhoto>& photos,
                           const std::vector<PhotoFacts>& facts,
                           const std::vector<std::size_t>& members) {
  if (auto holiday = holiday_by_vote(photos, facts, members)) return *holiday;
  if (auto scene = scene_majority(facts, members, /*with_screens=*/false)) return *scene;
  if (auto scene = scene_majority(facts, members, /*with_screens=*/true)) return *scene;
  return "misc";
}

std::string trip_category(const std::vector<GroupingPhoto>& photos,
                          const std::vector<PhotoFacts>& facts,
                          const std::vector<std::size_t>& members) {
  if (auto holiday = holiday_by_vote(photos, facts, members)) return *holiday;
  return "travel";
}

std::vector<std::vector<GroupingPhoto>> cluster_into_events(std::vector<GroupingPhoto> photos) {
  const IndexGroups groups = split_into_events(read_photo_facts(photos));
  std::vector<std::vector<GroupingPhoto>> events;
  events.reserve(groups.size());
  for (const auto& members : groups) {
    std::vector<GroupingPhoto>& event = events.emplace_back();
    event.reserve(members.size());
    for (const std::size_t i : members) event.push_back(std::move(photos[i]));
  }
  return events;
}

std::string get_event_category(const std::vector<GroupingPhoto>& group) {
  std::vector<std::size_t> members(group.size());
  std::iota(members.begin(), members.end(), 0);
  return event_category(group, read_photo_facts(group), members);
}

}  // namespace nimbrel
