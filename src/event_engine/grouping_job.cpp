#include "event_engine/grouping_job.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "database/events_store.h"
#include "database/trips_store.h"
#include "event_engine/clustering.h"
#include "event_engine/naming.h"
#include "event_engine/photo_facts.h"
#include "event_engine/trips.h"

namespace nimbrel {
namespace {

// The photos as read, each photo's facts (which view into the photos' texts, so the
// photos stay put while the facts are used) and the groups as indices.
struct Split {
  std::vector<GroupingPhoto> photos;
  std::vector<PhotoFacts> facts;
  IndexGroups groups;
  // Per group, carried over from the user's edits of the events being replaced.
  std::vector<std::optional<std::string>> user_names;
  std::vector<std::vector<std::int64_t>> moved_by_hand;
  // Per group, with trips on: whether it is a trip, and the place it is named after.
  std::vector<bool> is_trip;
  std::vector<std::optional<std::string>> places;
  std::optional<GeoPoint> home;
  EditsCarried carried;
};

// Thrown inside the rebuild's transaction, so that nothing of a regrouping that would
// drop one of the user's edits is written.
struct EditsWouldBeLost {};

// The user's edits of the old events, carried to the new ones. An old event's
// successor is the new event that holds the majority of its photos and whose largest
// share of photos comes from it; the successor takes the name the user gave the old
// event, and photos the user moved into the old event by hand join the successor.
void carry_over_edits(Split& split, const EventEdits& edits) {
  const std::size_t n_groups = split.groups.size();
  split.user_names.assign(n_groups, std::nullopt);
  split.moved_by_hand.assign(n_groups, {});
  split.carried = {};
  if (edits.user_names.empty() && edits.hand_moves.empty()) return;

  std::map<std::int64_t, std::size_t> index_of;  // photo id -> position in split.photos
  for (std::size_t i = 0; i < split.photos.size(); ++i) index_of[split.photos[i].id] = i;
  std::vector<std::optional<std::int64_t>> old_event(split.photos.size());
  std::map<std::int64_t, std::size_t> old_size;
  for (const auto& [photo, event] : edits.event_of_photo) {
    auto it = index_of.find(photo);
    if (it == index_of.end()) continue;
    old_event[it->second] = event;
    ++old_size[event];
  }
  // shares[k][old event] = photos of new group k that were in that old event
  std::vector<std::map<std::int64_t, std::size_t>> shares(n_groups);
  std::vector<std::size_t> largest_share(n_groups, 0);
  for (std::size_t k = 0; k < n_groups; ++k) {
    for (const std::size_t i : split.groups[k]) {
      if (old_event[i]) largest_share[k] = std::max(largest_share[k], ++shares[k][*old_event[i]]);
    }
  }
  std::map<std::int64_t, std::size_t> successor;  // old event -> new group
  std::vector<bool> taken(n_groups, false);
  for (const auto& [event, size] : old_size) {
    std::size_t best = n_groups, best_count = 0;
    for (std::size_t k = 0; k < n_groups; ++k) {
      auto it = shares[k].find(event);
      if (it != shares[k].end() && it->second > best_count) {
        best = k;
        best_count = it->second;
      }
    }
    if (best == n_groups || taken[best] || best_count * 2 <= size ||
        best_count < largest_share[best])
      continue;
    successor[event] = best;
    taken[best] = true;
  }
  // A name counts as weighed only while its event holds photos, and a move only while
  // the photo is still where the user put it: anything else is nothing to lose.
  for (const auto& [event, name] : edits.user_names) {
    if (!old_size.contains(event)) continue;
    auto it = successor.find(event);
    if (it == successor.end()) {
      ++split.carried.names_lost;
      continue;
    }
    split.user_names[it->second] = name;
    ++split.carried.names_kept;
  }

  // Hand-moved photos that are still where the user put them follow that event.
  std::vector<std::optional<std::size_t>> target(split.photos.size());
  for (const auto& [photo, event] : edits.hand_moves) {
    auto at = index_of.find(photo);
    if (at == index_of.end() || old_event[at->second] != event) continue;
    auto next = successor.find(event);
    if (next == successor.end()) {
      ++split.carried.moves_lost;
      continue;
    }
    ++split.carried.moves_kept;
    target[at->second] = next->second;
    split.moved_by_hand[next->second].push_back(photo);
  }
  IndexGroups regrouped(n_groups);
  for (std::size_t k = 0; k < n_groups; ++k) {
    for (const std::size_t i : split.groups[k]) regrouped[target[i].value_or(k)].push_back(i);
  }
  for (auto& members : regrouped) std::sort(members.begin(), members.end());  // read order
  split.groups = std::move(regrouped);
}

Json status_event(std::string_view status) {
  Json event = Json::object();
  event["status"] = status;
  return event;
}

NewEvent describe(const Split& split, std::size_t k) {
  const std::vector<std::size_t>& members = split.groups[k];
  const bool trip = k < split.is_trip.size() && split.is_trip[k];
  NewEvent record;
  record.category = trip ? trip_category(split.photos, split.facts, members)
                         : event_category(split.photos, split.facts, members);
  std::optional<std::string_view> first, last;
  for (const std::size_t i : members) {
    const auto& taken = split.facts[i].taken_text;
    if (!taken) continue;
    if (!first || *taken < *first) first = taken;
    if (!last || *taken > *last) last = taken;
  }
  if (first) {
    record.name = trip && split.places[k] ? get_trip_name(*first, *split.places[k])
                                          : get_event_name(record.category, *first);
    record.start_date = std::string(*first);
    record.end_date = std::string(*last);
  } else {
    record.name = get_undated_event_name(record.category);
  }
  record.photo_count = static_cast<std::int64_t>(members.size());
  record.thumbnail_path = split.photos[members.front()].path;
  record.photo_ids.reserve(members.size());
  for (const std::size_t i : members) record.photo_ids.push_back(split.photos[i].id);
  return record;
}

// Splits the photos; with trips on, joins the trips and finds the places they are
// named after. Runs on the pool.
void split_photos(Split& split, const GroupingOptions& options,
                  const std::optional<GeoPoint>& user_home) {
  split.facts = read_photo_facts(split.photos);
  const bool by_instant = options.trips && every_time_has_instant(split.facts);
  split.groups = split_into_events(split.facts, by_instant);
  if (options.trips) {
    split.home = user_home ? user_home : infer_home(split.facts);
    if (split.home) {
      TripGrouping trips = join_trips(split.facts, split.groups, *split.home, by_instant);
      split.groups = std::move(trips.groups);
      split.is_trip = std::move(trips.is_trip);
    }
  }
  split.is_trip.resize(split.groups.size(), false);
  split.places.assign(split.groups.size(), std::nullopt);
  for (std::size_t k = 0; k < split.groups.size(); ++k) {
    if (split.is_trip[k])
      split.places[k] = main_place(split.facts, split.groups[k], options.name_place);
  }
}

// The new events as rows, with the user's edits of the old ones carried over (the edits
// keep each group's index, so the trips and places found before still line up).
std::vector<NewEvent> events_keeping_edits(Split& split, const EventEdits& edits,
                                           bool keep_every_edit) {
  carry_over_edits(split, edits);
  if (keep_every_edit && split.carried.lost() > 0) throw EditsWouldBeLost{};
  std::vector<NewEvent> records;
  records.reserve(split.groups.size());
  for (std::size_t k = 0; k < split.groups.size(); ++k) {
    const auto& members = split.groups[k];
    if (members.empty()) continue;  // every photo of it was moved by hand to another event
    NewEvent record = describe(split, k);
    if (split.user_names[k]) {
      record.name = *split.user_names[k];
      record.named_by_user = true;
    }
    record.moved_by_hand = split.moved_by_hand[k];
    records.push_back(std::move(record));
  }
  return records;
}

void append_edits(Json& event, const EditsCarried& carried) {
  event["names_kept"] = carried.names_kept;
  event["names_lost"] = carried.names_lost;
  event["moves_kept"] = carried.moves_kept;
  event["moves_lost"] = carried.moves_lost;
}

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The last event of a regrouping refused because it would drop some of the user's edits.
Json refusal_event(const EditsCarried& carried) {
  Json done = status_event("done");
  done["message"] = "Regrouping would lose " +
                    counted(carried.names_lost, "event name", "event names") + " and " +
                    counted(carried.moves_lost, "photo move", "photo moves") +
                    " you made; the events are kept as they were.";
  done["regrouped"] = false;
  append_edits(done, carried);
  return done;
}

Json home_json(const std::optional<GeoPoint>& home, std::string_view source) {
  if (!home) return nullptr;
  Json out = Json::object();
  out["lat"] = home->lat;
  out["lon"] = home->lon;
  out["source"] = source;
  return out;
}

}  // namespace

Task<HomeInUse> home_in_use(Catalogue& catalogue, asio::thread_pool& pool) {
  if (auto user = co_await read_home_place(catalogue)) co_return HomeInUse{user, "user"};
  const std::vector<GroupingPhoto> photos = co_await read_grouping_photos(catalogue);
  const std::optional<GeoPoint> inferred =
      co_await run_on(pool, [&photos] { return infer_home(read_photo_facts(photos)); });
  co_return HomeInUse{inferred, inferred ? "inferred" : ""};
}

Task<> run_event_grouping(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                          GroupingOptions options) {
  Json loading = status_event("loading");
  loading["message"] = "Učitavam slike...";
  co_await out.emit(loading);

  std::vector<GroupingPhoto> photos = co_await read_grouping_photos(catalogue);
  std::optional<GeoPoint> user_home;
  if (options.trips) user_home = co_await read_home_place(catalogue);
  const std::int64_t total = static_cast<std::int64_t>(photos.size());
  if (photos.empty()) {
    Json done = status_event("done");
    done["events_created"] = 0;
    done["message"] = "Nema slika.";
    co_await out.emit(done);
    co_return;
  }

  Json clustering = status_event("clustering");
  clustering["message"] = "Grupišem " + std::to_string(total) + " slika...";
  clustering["total"] = total;
  co_await out.emit(clustering);

  // Parsing every photo's date and scene scores is the bulk of the work on a large
  // catalogue; it touches no shared state, so it leaves the loop free meanwhile.
  Split split{std::move(photos), {}, {}, {}, {}, {}, {}, {}, {}};
  co_await run_on(pool, [&split, &options, &user_home] {
    split_photos(split, options, user_home);
    return true;
  });

  Json saving = status_event("saving");
  saving["message"] = "Pronašao " + std::to_string(split.groups.size()) + " eventova, čuvam...";
  saving["events_found"] = split.groups.size();
  co_await out.emit(saving);

  // The user's edits are read in the transaction that replaces the events, so a name
  // given or a photo moved while the groups were computed is carried over too.
  const bool keep_every_edit = options.keep_every_edit;
  const EventsFromEdits make_events = [&split, keep_every_edit](const EventEdits& edits) {
    return events_keeping_edits(split, edits, keep_every_edit);
  };
  // The final event; without `events`, the outcome kept in the catalogue.
  const auto summary = [&](std::size_t events_created, Rows* events) {
    Json done = status_event("done");
    done["events_created"] = events_created;
    done["total_photos"] = total;
    if (events) done["events"] = Json(std::move(*events));
    if (options.trips) {
      done["home"] = home_json(split.home, user_home ? "user" : "inferred");
      done["trips"] = std::count(split.is_trip.begin(), split.is_trip.end(), true);
    }
    if (split.carried.any()) append_edits(done, split.carried);
    return done;
  };
  bool refused = false;
  try {
    co_await replace_events(catalogue, make_events,
                            [&summary](std::size_t n) { return json_dumps(summary(n, nullptr)); });
  } catch (const EditsWouldBeLost&) {
    refused = true;
  }
  if (refused) {
    co_await out.emit(refusal_event(split.carried));
    co_return;
  }

  Rows events = co_await list_event_summaries(catalogue);
  const Json done = summary(events.size(), &events);
  co_await out.emit(done);
}

}  // namespace nimbrel
