// What the user changed by hand and the rebuilding jobs must not throw away: event
// names, photos moved between events, and the photos kept in duplicate groups.
//
// The edits live in tables of their own beside the events and photos they refer to.
// The rebuilding jobs read them before a rebuild and write them again, for the new
// event ids, in the rebuild's own transaction.
//
// Synchronous operations on a Connection: call them inside Catalogue::run_read or run_write (a
// catalogue pool thread), never on the loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/connection.h"

namespace nimbrel {

// The creation script of the edit tables, each only where missing.
extern const char* const USER_EDITS_SCHEMA;

// Sets an event's name and remembers that the user chose it. An id with no event
// changes nothing.
void rename_event_on(Connection& c, std::int64_t event_id, const std::string& name);

// Sets every event's photo_count to the number of photos that point at it.
void recount_event_photos_on(Connection& c);

// Puts a photo into an event (without one: into none), recounts every event's photo_count,
// and remembers the move so that a regrouping keeps it.
void move_photo_to_event_on(Connection& c, std::optional<std::int64_t> photo_id,
                            std::optional<std::int64_t> event_id);

// The edits as a regrouping needs them, read in one go.
struct EventEdits {
  std::map<std::int64_t, std::int64_t> event_of_photo;  // photo id -> its current event
  std::map<std::int64_t, std::string> user_names;       // event id -> name the user gave
  std::map<std::int64_t, std::int64_t> hand_moves;      // photo id -> event it was moved to
};
EventEdits read_event_edits(Connection& c);

// Forgets every remembered event name and move: the start of a regrouping's writes.
void forget_event_edits_on(Connection& c);
// Remembers a kept name or move again, for the new event ids.
void remember_event_name_on(Connection& c, std::int64_t event_id, const std::string& name);
void remember_photo_move_on(Connection& c, std::int64_t photo_id, std::int64_t event_id);

// Sets the best flags as the user chose (keep first, then remove; an id in both ends
// at 0) and remembers, for every duplicate group touched, which members are kept.
void keep_duplicates_on(Connection& c, const std::vector<std::int64_t>& keep_ids,
                        const std::vector<std::int64_t>& remove_ids);

// The members of a duplicate group as the key of a remembered choice: ascending ids.
std::string group_members_key(std::vector<std::int64_t> member_ids);
// Remembered keep choices: members key -> the ids the user kept.
std::map<std::string, std::set<std::int64_t>> read_keep_choices(Connection& c);
// Drops the choices whose members key is not in `live_keys`.
void forget_keep_choices_except(Connection& c, const std::set<std::string>& live_keys);

// How many edits would be weighed by the next rebuilds, for the page's warning.
struct EditCounts {
  std::int64_t named_events = 0;
  std::int64_t moved_photos = 0;
  std::int64_t keep_choices = 0;
  std::int64_t confirmed_people = 0;  // people the user named or corrected, kept by every rebuild
};
EditCounts count_user_edits(Connection& c);

}  // namespace nimbrel
