// The catalogue side of event grouping: the photos as the grouping reads them, with the
// user's edits it must keep, and replacing the whole events table with new events and
// every photo's event.
//
// Call from the loop; each operation is one connection and one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/user_edits.h"

namespace nimbrel {

// A photo as event grouping reads it: null columns and coordinates that are no number
// are absent; texts are as stored, unchecked, for the grouping to judge.
struct GroupingPhoto {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> taken_at;  // YYYY-MM-DDTHH:MM:SS as catalogued
  std::optional<double> gps_lat;        // degrees; 0.0 is what broken GPS blocks write
  std::optional<double> gps_lon;
  std::optional<std::string> clip_labels;          // the scene-score JSON object text
  std::optional<std::int64_t> utc_offset_minutes;  // taken_at's offset from UTC, when known
};

// What a regrouping starts from: every photo by taken_at then id (undated rows first,
// by id among themselves).
Task<std::vector<GroupingPhoto>> read_grouping_photos(Catalogue& catalogue);

// One event row to insert, and the photos that belong to it.
struct NewEvent {
  std::string name;
  std::string category;
  std::optional<std::string> start_date;  // none for the undated event
  std::optional<std::string> end_date;
  std::int64_t photo_count = 0;
  std::optional<std::string> thumbnail_path;
  std::vector<std::int64_t> photo_ids;
  bool named_by_user = false;
  std::vector<std::int64_t> moved_by_hand;  // photos the user had put into this event
};

// In one write transaction: reads the user's event edits as they are now, hands them to
// `make_events` for the events that keep them, then deletes every event and the
// remembered edits, inserts the new events in order (fresh ids), remembers their kept
// names and moves for the new ids, and points each of their photos at its new event and
// every other photo at none. An edit made while the regrouping computed is thus weighed
// rather than lost. make_events runs on a catalogue thread with the write lock held:
// keep it to arithmetic on what the caller prepared.
// `outcome_of(n)`, when given, is the text kept as the grouping's outcome (see
// GroupingOutcome) for the n events written; it is stored in the same transaction.
using EventsFromEdits = std::function<std::vector<NewEvent>(const EventEdits&)>;
using OutcomeOfCount = std::function<std::string(std::size_t events_written)>;
Task<> replace_events(Catalogue& catalogue, const EventsFromEdits& make_events,
                      const OutcomeOfCount& outcome_of = {});

// How the last regrouping ended, kept beside the events it wrote: whichever process
// regrouped (the service or `nimbrel index`), the page can tell what the catalogue holds
// rather than what the service last saw itself.
struct GroupingOutcome {
  std::string summary;                // the job's final event as JSON text, without the events
  std::string finished_at;            // local_iso_now() of the commit
  std::int64_t finished_unix_us = 0;  // the same moment, for ordering against other records
};
// The table of the outcome (one row at most), where missing; a schema step.
void add_grouping_outcome_table(Connection& c);
Task<std::optional<GroupingOutcome>> read_grouping_outcome(Catalogue& catalogue);

// Whether the stored grouping no longer reflects the photos: some photo belongs to no
// event (every photo gets one when grouping runs), or a photo was analysed after the
// newest event was written, so its scene scores were not weighed. Two indexed lookups.
Task<bool> events_out_of_date(Catalogue& catalogue);

// id, name, category, photo_count, start_date of every event, by start_date.
Task<Rows> list_event_summaries(Catalogue& catalogue);

}  // namespace nimbrel
