// The event grouping job: rebuilds the catalogue's whole `events` table, and every
// photo's `event_id`, from the photos' dates, positions and scene scores.
//
// Progress events, in order: "loading"; then either "done" with events_created 0
// and "Nema slika." (no photos: nothing is touched, earlier events stay), or
// "clustering" (total), "saving" (events_found) and a last "done" with
// events_created, total_photos and the new events (id, name, category,
// photo_count, start_date) in start-date order, the undated event first.
//
// The rebuild is one transaction: it is committed whole or, on failure or when the
// client goes away, not at all, so the catalogue always holds one complete grouping.
// Event ids change on every run. The user's edits are carried over where the new
// events match the old ones: a new event that holds the majority of a renamed old
// event's photos (and whose largest share comes from it) keeps the user's name, and a
// photo the user moved into an event by hand stays with that event's successor.
// Edits of old events without a successor give way to the computed grouping.
//
// With trips on (see trips.h), the photos are ordered by UTC instant when every
// readable time has a known offset, the runs of events away from home become one event
// each, named after their main place, and the last event also tells the home used
// (`home`: lat, lon, source "user" or "inferred", or null) and the number of `trips`.
// With trips off the grouping is the plain split by time, distance and scene.
//
// When the user had edits, the last event also counts them (names_kept, names_lost,
// moves_kept, moves_lost). Each rebuild keeps its final event's summary (without the
// list of events) in the catalogue beside the events, as the grouping's outcome.
//
// Threads: a job on the loop. The heavy per-photo reading and the splitting run on
// `pool`; categorising (which consults the holiday calendar's cache) stays on the loop.
// `name_place` is called on the pool.
#pragma once

#include "common/async.h"
#include "common/progress.h"
#include "database/catalogue.h"
#include "event_engine/trips.h"

namespace nimbrel {

struct GroupingOptions {
  bool trips = false;
  PlaceNamer name_place;  // names a trip's main place; may be empty
  // Refuse a regrouping that would drop one of the user's edits (a name of an event, or a
  // photo moved by hand, whose event has no successor): nothing is written, and the last
  // event is a "done" with `regrouped` false and the edits it would have lost.
  bool keep_every_edit = false;
};

// How the user's edits of the events being replaced fared. Only edits that still refer
// to something count: a name of an event holding photos, a move of a photo that is still
// where the user put it.
struct EditsCarried {
  std::int64_t names_kept = 0;
  std::int64_t names_lost = 0;
  std::int64_t moves_kept = 0;
  std::int64_t moves_lost = 0;
  std::int64_t lost() const { return names_lost + moves_lost; }
  bool any() const { return names_kept + moves_kept + lost() > 0; }
};

Task<> run_event_grouping(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                          GroupingOptions options = {});

// The home trips are measured from: the user's, else the one the photos give. Reads
// the catalogue; the inference runs on `pool`.
struct HomeInUse {
  std::optional<GeoPoint> place;
  std::string source;  // "user", "inferred", or empty without a home
};
Task<HomeInUse> home_in_use(Catalogue& catalogue, asio::thread_pool& pool);

}  // namespace nimbrel
