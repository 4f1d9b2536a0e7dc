// What the catalogue routes read and edit outside the jobs, and the scan's list of what
// it has already read: people and events with their names, an event's best photos, the
// user's duplicate choice, moving and deleting a photo, and where a thumbnail's or a
// face crop's picture comes from.
//
// Each operation is one connection and one transaction (run_read or run_write); edits
// that belong together (a move and the recount it causes) share it. The lists that go
// out unchanged as a reply come back as rows keyed by column in the statement's order,
// which is the order of the reply's keys.
//
// Call from the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/user_edits.h"

namespace nimbrel {

// id, name, face_count, thumbnail_path; most faces first.
Task<Rows> list_people(Catalogue& catalogue);
// id, name, category, photo_count, start_date, end_date, thumbnail_path; earliest first.
Task<Rows> list_events(Catalogue& catalogue);
// id, path, filename, taken_at, quality_score of the event's photos, best quality first
// (unscored last), then earliest; at most `limit` (negative: all).
Task<Rows> list_event_photos(Catalogue& catalogue, std::int64_t event_id, std::int64_t limit);

// Every folder a scan session was started on, as stored.
Task<std::vector<std::string>> list_scanned_folders(Catalogue& catalogue);
// How many of the user's edits the next rebuilds would weigh.
Task<EditCounts> read_edit_counts(Catalogue& catalogue);

// Also makes the person the user's (see database/people_edits.h). An id without a row
// changes nothing.
Task<> set_person_name(Catalogue& catalogue, std::int64_t person_id, const std::string& name);
// Also remembered as the user's name, so that a regrouping keeps it.
Task<> set_event_name(Catalogue& catalogue, std::int64_t event_id, const std::string& name);
// The user's choice in duplicate groups (see keep_duplicates_on), in one commit.
Task<> keep_duplicates(Catalogue& catalogue, const std::vector<std::int64_t>& keep_ids,
                       const std::vector<std::int64_t>& remove_ids);
// Puts the photo into the event (nothing: into none), recounts every event's photos and
// remembers the move (see move_photo_to_event_on), in one commit.
Task<> set_photo_event(Catalogue& catalogue, std::optional<std::int64_t> photo_id,
                       std::optional<std::int64_t> event_id);

// Every catalogued path (the scan's test for files it has already read).
Task<std::unordered_set<std::string>> list_catalogued_paths(Catalogue& catalogue);
// The photo's catalogued path; nothing when the photo has no row (or no path text).
Task<std::optional<std::string>> photo_path(Catalogue& catalogue, std::int64_t photo_id);
// Removes the photo's faces and its row and recounts every event's photos, together.
Task<> delete_photo_rows(Catalogue& catalogue, std::int64_t photo_id);

// The event's cover photo path, when the event exists and has one.
Task<std::optional<std::string>> event_thumbnail_path(Catalogue& catalogue, std::int64_t event_id);

// The person's cover face, or else their most confident real face (no placeholder, a box of some
// width) and the path of its photo. A box value that is no number reads as 0.
struct FaceCrop {
  std::string path;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};
Task<std::optional<FaceCrop>> best_face_of_person(Catalogue& catalogue, std::int64_t person_id);
// One face by its id, under the same conditions.
Task<std::optional<FaceCrop>> face_by_id(Catalogue& catalogue, std::int64_t face_id);

}  // namespace nimbrel
