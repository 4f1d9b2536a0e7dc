// The catalogue's faces and people: the named operations the face job and the people
// clustering use. Each runs on a Connection inside Catalogue::run_read or run_write (a catalogue
// thread), so a caller groups several into one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"

namespace nimbrel {

// What the face job stores for one detected face.
struct FaceRow {
  std::string embedding;  // JSON array text
  std::int64_t bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;
  double confidence = 0;
};

struct PhotoToSearch {
  std::int64_t id = 0;
  std::string path;
};

// Analysed photos (processed_at set) without any faces row yet, lowest ids first. Videos
// and camera RAW files are not searched for faces.
std::vector<PhotoToSearch> list_photos_without_faces(Connection& c);

// How many catalogued rows are videos or camera RAW files, which face detection passes over.
std::int64_t count_videos(Connection& c);

// Each face's embedding lives in face_embeddings, a table of its own, keyed by the face's id:
// the ~10 KB text would otherwise make every faces row wide, and SQLite rewrites a whole row
// (with its overflow pages) to change its person. A faces row without an embedding is the
// placeholder of a photo searched without faces.
//
// The schema step that moves the embeddings of an older catalogue out of faces (exactly, in
// the caller's transaction) and drops that column; idempotent.
void move_face_embeddings(Connection& c);

// One faces row per face, in order, each with its embedding; with no faces, the placeholder
// row (no embedding, confidence 0.0, no box) that marks the photo as searched. Nothing for a
// photo id that is no longer catalogued.
void insert_photo_faces(Connection& c, std::int64_t photo_id, const std::vector<FaceRow>& faces);

// Number of faces with an embedding (placeholders have none).
std::int64_t count_face_embeddings(Connection& c);

// Number of people, hidden ones and the user's included: what a re-clustering reports.
std::int64_t count_people(Connection& c);

// Hands id and embedding text of every face with an embedding to `fn`, by ascending id.
// The text is valid only during the call.
void for_each_face_embedding(Connection& c,
                             const std::function<void(std::int64_t, std::string_view)>& fn);

// A face's current person and that person's name, for the faces that have one; whether
// the user pinned the face to that person, and whether the person is the user's
// (confirmed by an edit, see database/people_edits.h).
struct FacePerson {
  std::int64_t face_id = 0;
  std::int64_t person_id = 0;
  std::optional<std::string> name;
  bool pinned = false;
  bool confirmed = false;
};
std::vector<FacePerson> list_face_people(Connection& c);

// The faces the user took away from a person: that face is never given back to that person.
struct FaceRejection {
  std::int64_t face_id = 0;
  std::int64_t person_id = 0;
};
std::vector<FaceRejection> list_face_rejections(Connection& c);

// The names of the user's (confirmed) people.
std::vector<std::string> list_confirmed_names(Connection& c);

// A person of a rebuild and the unpinned faces that are theirs: a confirmed person kept
// (`id` set) or a new one to create (named `name`).
struct NewPerson {
  std::optional<std::int64_t> id;
  std::string name;
  std::vector<std::int64_t> face_ids;
};

// Rebuilds the people: deletes every person that is not the user's, clears the person of
// every face not pinned, creates the new people in order and gives every listed face its
// person. Then sets every face count in one statement, gives each person the photo of their
// cover face or else of their most confident face as thumbnail, removes the user's people
// left without a face and forgets the undo log. Run it inside one Catalogue::run_write so
// that it commits whole or not at all.
void replace_people(Connection& c, const std::vector<NewPerson>& people);

}  // namespace nimbrel
