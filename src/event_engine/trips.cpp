/*
 * Finds which neighbouring event groups form one journey away from home, and names it. A home can
 * be inferred from the photos; join_trips then marks the groups far from the given home and merges
 * adjacent marked ones while the gap is short and the photos around it do not show home. The most
 * photographed place supplies the trip's label. Groups hold indices into the facts, so the facts
 * must keep their order, and the groups must arrive in time order.
 */
#include "event_engine/trips.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "event_engine/clustering.h"

namespace nimbrel {
namespace {

constexpr double KM_PER_DEGREE = EARTH_RADIUS_KM * 3.14159265358979323846 / 180.0;

// A cell of about HOME_CELL_KM on each side: rows of latitude, and within each row
// columns as wide in kilometres as at the row's middle.
std::pair<std::int64_t, std::int64_t> cell_of(double lat, double lon) {
  // Floor, not truncation: rounding towards zero would make the cells on either side of the
  // equator share row 0.
  const double row = std::floor(lat * KM_PER_DEGREE / HOME_CELL_KM);
  const double middle = (row + 0.5) * HOME_CELL_KM / KM_PER_DEGREE;
  // One width for the whole row keeps its columns aligned. The lower bound keeps the width
  // positive near the poles, where the cosine reaches zero or drops below it.
  const double km_per_lon_degree =
      std::max(KM_PER_DEGREE * std::cos(middle * 3.14159265358979323846 / 180.0), 1e-6);
  const double col = std::floor(lon * km_per_lon_degree / HOME_CELL_KM);
  return {static_cast<std::int64_t>(row), static_cast<std::int64_t>(col)};
}

std::int64_t day_of(const DateTime& t) { return days_from_civil(t.year, t.month, t.day); }

// A position exactly AWAY_DISTANCE_KM from home still counts as near.
bool is_far(const GeoPoint& home, const std::pair<double, double>& position) {
  return haversine_km(home.lat, home.lon, position.first, position.second) > AWAY_DISTANCE_KM;
}

// The local calendar days an event covers, when it has readable times.
struct DaySpan {
  std::int64_t first = 0, last = 0;
};
// Takes the minimum and maximum instead of the first and last member, because photos ordered by
// instant can step back a local day when the time zone changes.
std::optional<DaySpan> days_of(const std::vector<PhotoFacts>& facts,
                               const std::vector<std::size_t>& members) {
  std::optional<DaySpan> span;
  for (const std::size_t i : members) {
    if (!facts[i].taken) continue;
    const std::int64_t d = day_of(*facts[i].taken);
    if (!span) span = DaySpan{d, d};
    span->first = std::min(span->first, d);
    span->last = std::max(span->last, d);
  }
  return span;
}

// Hours from the last photo of one event to the first of the next (both in time order).
double hours_between(const PhotoFacts& last, const PhotoFacts& next, bool by_instant) {
  if (by_instant && last.instant && next.instant)
    return static_cast<double>(*next.instant - *last.instant) / 3600.0;
  if (!last.taken || !next.taken) return 0.0;
  const auto seconds = seconds_between(*next.taken, *last.taken);
  return seconds ? *seconds / 3600.0 : 0.0;
}

// Whether the photos around the gap between two events show the user at home: the
// last located photo of the first event or the first located photo of the second.
bool home_between(const std::vector<PhotoFacts>& facts, const std::vector<std::size_t>& before,
                  const std::vector<std::size_t>& after, const GeoPoint& home) {
  // An away event may still hold photos near home, so the one closest to the gap decides: the
  // search runs backwards here and forwards in the second event.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (const auto& p = facts[*it].position) {
      if (!is_far(home, *p)) return true;
      break;
    }
  }
  for (const std::size_t i : after) {
    if (const auto& p = facts[i].position) return !is_far(home, *p);
  }
  return false;
}

}  // namespace

// Votes by distinct days, not by photos, so that a short, heavily photographed stay does not pass
// for home: 200 photos on 3 days lose to 40 photos on 20 days. Photos lacking a position or a
// readable time have no vote. The result is the mean position of the winning cell's photos, not
// the cell's centre.
std::optional<GeoPoint> infer_home(const std::vector<PhotoFacts>& facts) {
  struct Cell {
    std::size_t first_seen = 0;
    std::set<std::int64_t> days;
    std::size_t photos = 0;
    double lat_sum = 0, lon_sum = 0;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Cell> cells;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const PhotoFacts& f = facts[i];
    if (!f.position || !f.taken) continue;
    auto [it, fresh] = cells.try_emplace(cell_of(f.position->first, f.position->second));
    Cell& cell = it->second;
    if (fresh) cell.first_seen = i;
    cell.days.insert(day_of(*f.taken));
    ++cell.photos;
    cell.lat_sum += f.position->first;
    cell.lon_sum += f.position->second;
  }
  const Cell* best = nullptr;
  for (const auto& [key, cell] : cells) {
    // Ties on days go to the cell with more photos, then to the one met first. A photo belongs to
    // one cell, so first_seen values differ and the winner is unique.
    if (!best || cell.days.size() > best->days.size() ||
        (cell.days.size() == best->days.size() &&
         (cell.photos > best->photos ||
          (cell.photos == best->photos && cell.first_seen < best->first_seen))))
      best = &cell;
  }
  if (!best) return std::nullopt;
  const auto n = static_cast<double>(best->photos);
  return GeoPoint{best->lat_sum / n, best->lon_sum / n};
}

std::vector<bool> away_events(const std::vector<PhotoFacts>& facts, const IndexGroups& groups,
                              const GeoPoint& home) {
  const std::size_t n = groups.size();
  std::vector<bool> away(n, false), located(n, false);
  std::vector<std::optional<DaySpan>> days(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t with_position = 0, far = 0;
    for (const std::size_t i : groups[k]) {
      if (!facts[i].position) continue;
      ++with_position;
      if (is_far(home, *facts[i].position)) ++far;
    }
    located[k] = with_position > 0;
    // Half is enough: 2 far of 4 located gives 4 >= 4, away, while 1 of 3 gives 2 >= 3, not away.
    // Without the located check, a group with no positions would pass as 0 >= 0.
    away[k] = located[k] && 2 * far >= with_position;
    days[k] = days_of(facts, groups[k]);
  }
  // An event without positions takes the verdict of its located neighbours, when both
  // are near it in time and both are away: a day without GPS in the middle of a trip.
  std::vector<bool> resolved = away;
  for (std::size_t k = 0; k < n; ++k) {
    if (located[k] || !days[k]) continue;
    std::optional<std::size_t> left, right;
    // Tests before decrementing, so the unsigned index visits k-1 down to 0 without wrapping.
    // Groups without positions are passed over, so the neighbour may lie several groups off.
    for (std::size_t j = k; j-- > 0;) {
      if (located[j]) {
        left = j;
        break;
      }
    }
    for (std::size_t j = k + 1; j < n; ++j) {
      if (located[j]) {
        right = j;
        break;
      }
    }
    if (!left || !right || !away[*left] || !away[*right]) continue;
    if (!days[*left] || !days[*right]) continue;
    // For an event on 12 July, the left neighbour must end on the 11th or later and the right one
    // start by the 13th.
    if (days[*left]->last < days[k]->first - 1 || days[*right]->first > days[k]->last + 1) continue;
    resolved[k] = true;
  }
  return resolved;
}

// Each input group lands in exactly one output group, in the original order, and is_trip gets one
// flag per output group. Pass the by_instant that the groups were ordered with, as the gaps are
// measured from the last photo of one to the first of the next.
TripGrouping join_trips(const std::vector<PhotoFacts>& facts, const IndexGroups& groups,
                        const GeoPoint& home, bool by_instant) {
  const std::vector<bool> away = away_events(facts, groups, home);
  TripGrouping out;
  std::size_t k = 0;
  while (k < groups.size()) {
    std::size_t end = k + 1;
    if (away[k] && !groups[k].empty()) {
      // The gap is checked between direct neighbours, so a trip's total length has no limit. The
      // empty checks must precede back() and front().
      while (end < groups.size() && away[end] && !groups[end].empty() &&
             hours_between(facts[groups[end - 1].back()], facts[groups[end].front()], by_instant) <
                 TRIP_JOIN_HOURS &&
             !home_between(facts, groups[end - 1], groups[end], home))
        ++end;
    }
    bool trip = false;
    if (away[k]) {
      const auto first = days_of(facts, groups[k]);
      const auto last = days_of(facts, groups[end - 1]);
      // Joined events always make a trip; a lone one does so when it covers more than one local
      // day, so an outing within a single day stays an ordinary event.
      trip = end - k >= 2 || (first && last && first->first != last->last);
    }
    if (trip) {
      auto& merged = out.groups.emplace_back();
      for (std::size_t j = k; j < end; ++j)
        merged.insert(merged.end(), groups[j].begin(), groups[j].end());
      out.is_trip.push_back(true);
    } else {
      // Without a trip, end is k + 1, so this copies a single group unchanged.
      for (std::size_t j = k; j < end; ++j) {
        out.groups.push_back(groups[j]);
        out.is_trip.push_back(false);
      }
    }
    k = end;
  }
  return out;
}

std::optional<std::string> main_place(const std::vector<PhotoFacts>& facts,
                                      const std::vector<std::size_t>& members,
                                      const PlaceNamer& name_place) {
  if (!name_place) return std::nullopt;
  // Photos of one trip crowd into few spots; each ~1 km cell is looked up once.
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<std::string>> named;
  std::vector<std::pair<std::string, std::size_t>> counts;  // in first-met order
  for (const std::size_t i : members) {
    const auto& p = facts[i].position;
    if (!p) continue;
    const auto [it, fresh] = named.try_emplace(cell_of(p->first, p->second));
    // An empty answer is remembered too, so a cell without a name is not asked for again. The
    // first photo met in a cell names it for the others.
    if (fresh) it->second = name_place(p->first, p->second);
    const std::optional<std::string>& place = it->second;
    if (!place || place->empty()) continue;
    auto c = std::find_if(counts.begin(), counts.end(),
                          [&place](const auto& entry) { return entry.first == *place; });
    if (c == counts.end()) {
      counts.emplace_back(*place, 1);
    } else {
      ++c->second;
    }
  }
  if (counts.empty()) return std::nullopt;
  // max_element returns the first of equal counts, so a tie goes to the place met first.
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// The place keeps its own capitals: "2023-07-15" and "Novi Sad" give "2023_07_15_Novi_Sad".
std::string get_trip_name(std::string_view start_date, std::string_view place) {
  std::string label(place);
  std::replace(label.begin(), label.end(), ' ', '_');
  const auto start = parse_iso_datetime(start_date);
  const std::string date_part = start ? format_datetime(*start, "%Y_%m_%d") : "Unknown_Date";
  return date_part + "_" + label;
}

}  // namespace nimbrel
