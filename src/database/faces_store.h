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

// Analysed photos (processed_at set) without any faces row yet, lowest ids first.
std::vector<PhotoToSearch> list_photos_without_faces(Connection& c);

// One faces row per face, in order; with no faces, the placeholder row (embedding "[]",
// confidence 0.0, no box) that marks the photo as searched. Nothing for a photo id that
// is no longer catalogued.
void insert_photo_faces(Connection& c, std::int64_t photo_id, const std::vector<FaceRow>& faces);

// Number of faces rows whose embedding is not null.
std::int64_t count_face_embeddings(Connection& c);

// Hands id and embedding text of every faces row whose embedding is not null to `fn`,
// by ascending id. The text is valid only during the call.
void for_each_face_embedding(Connection& c,
                             const std::function<void(std::int64_t, std::string_view)>& fn);

// A face's current person and that person's name, for the faces that have one.
struct FacePerson {
  std::int64_t face_id = 0;
  std::int64_t person_id = 0;
  std::optional<std::string> name;
};
std::vector<FacePerson> list_face_people(Connection& c);

// A person to create and the faces that are theirs.
struct NewPerson {
  std::string name;
  std::vector<std::int64_t> face_ids;
};

// Replaces every person: deletes all people, clears every face's person, creates the
// given people in order with their faces, sets every face count in one statement and
// gives each person the photo of their most confident face as thumbnail. Run it inside
// one Catalogue::run_write so that it commits whole or not at all.
void replace_people(Connection& c, const std::vector<NewPerson>& people);

}  // namespace nimbrel
