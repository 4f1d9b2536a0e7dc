// The user's corrections of the people: merging people, moving faces to a person (or a new
// one), "not this person", hiding a person, choosing a person's cover face, and taking
// each of these back again.
//
// A person the user has touched in any way (named, merged into, given or robbed of a face,
// hidden, given a cover) is *confirmed*: re-clustering keeps its row, id, name, hidden flag
// and cover, and never deletes it while it has faces. The faces such a person holds at the
// moment of the edit are *pinned* to it: a re-clustering leaves them where they are and
// hangs the unpinned faces of their cluster on it. A face the user took away from a person
// is *rejected* for that person and is never given back to it automatically.
//
// Every edit snapshots the exact rows it is about to change (people rows, the faces'
// person and pin, the rejections) into an undo log inside its own transaction; undo
// restores the last snapshot. A re-clustering rewrites the people wholesale, so it empties
// the log: the snapshots would describe people that no longer exist.
//
// Synchronous operations on a Connection; call them inside Catalogue::run_read or
// run_write (a catalogue thread). Edits throw nimbrel::Error (not_found, invalid_input,
// conflict) before changing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.h"

namespace nimbrel {

// Adds the columns and tables the corrections live in, where missing: faces.pinned,
// people.confirmed, people.hidden, people.cover_face_id, face_rejections and people_undo.
// Idempotent; foreign keys let a face's pin, rejections and cover go with its photo.
void add_people_edit_tables(Connection& c);

// The faces of `ids` join `into`, all of them pinned to it; the other people are removed.
// `into` keeps its name. Refuses an empty list, `into` among `ids` and unknown people.
void merge_people_on(Connection& c, const std::vector<std::int64_t>& ids, std::int64_t into);

// The faces belong to the person as the user's assignment (pinned; a rejection of that
// person by these faces is dropped). People left without a face are removed.
void assign_faces_on(Connection& c, const std::vector<std::int64_t>& face_ids,
                     std::int64_t person_id);
// The same for a person created for them, named `name`; returns the new person's id.
std::int64_t assign_faces_to_new_person_on(Connection& c, const std::vector<std::int64_t>& face_ids,
                                           const std::string& name);

// "Not this person": each face loses its person and rejects it. Every face must have one.
void unassign_faces_on(Connection& c, const std::vector<std::int64_t>& face_ids);

void set_person_hidden_on(Connection& c, std::int64_t person_id, bool hidden);
// The face must be one of the person's; the person's thumbnail becomes that face's photo.
void set_person_cover_on(Connection& c, std::int64_t person_id, std::int64_t face_id);
// Renames and confirms the person; an id without a person changes nothing.
void rename_person_on(Connection& c, std::int64_t person_id, const std::string& name);

// Takes back the last edit above: the kind of edit undone ("merge", "assign", "unassign",
// "hide", "cover", "rename"), or nothing when the log is empty.
std::optional<std::string> undo_people_edit_on(Connection& c);

// Empties the undo log (a re-clustering does, in its own transaction).
void forget_people_undo_on(Connection& c);

// Sets every person's face_count, and thumbnail_path to the photo of the cover face when it
// is still theirs (otherwise the cover is cleared) or of their most confident face.
void refresh_people_on(Connection& c);

// --- Reads for the people pages ---

struct PersonDetails {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::int64_t face_count = 0;
  bool hidden = false;
  std::optional<std::int64_t> cover_face_id;
};
// Every person, most faces first.
std::vector<PersonDetails> list_people_details(Connection& c);

bool person_exists(Connection& c, std::int64_t person_id);

struct PersonPhoto {
  std::int64_t id = 0;
  std::string path, filename;
  std::optional<std::string> taken_at;
  std::int64_t face_id = 0;  // the person's (most confident) face on the photo
};
struct PersonPhotoPage {
  std::int64_t total = 0;
  std::vector<PersonPhoto> photos;
};
// The person's photos, newest first (undated last), one entry per photo.
PersonPhotoPage list_person_photos(Connection& c, std::int64_t person_id, std::int64_t offset,
                                   std::int64_t limit);

struct FaceInfo {
  std::int64_t id = 0, photo_id = 0;
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  double confidence = 0;
  bool by_user = false;  // pinned by the user's edit
};
// The person's faces, most confident first.
std::vector<FaceInfo> list_person_faces(Connection& c, std::int64_t person_id);
// The faces with a box and no person (placeholders excluded), by id, with their embedding
// text handed to `fn` (valid only during the call).
void for_each_unassigned_face(Connection& c,
                              const std::function<void(const FaceInfo&, std::string_view)>& fn);

}  // namespace nimbrel
