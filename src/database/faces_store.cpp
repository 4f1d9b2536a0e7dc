#include "database/faces_store.h"

#include "common/json_text.h"
#include "database/people_edits.h"

namespace nimbrel {

std::vector<PhotoToSearch> list_photos_without_faces(Connection& c) {
  std::vector<PhotoToSearch> out;
  c.for_each_row(
      "SELECT p.id, p.path FROM photos p WHERE p.processed_at IS NOT NULL "
      "AND p.media_kind = 'photo' AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id) "
      "ORDER BY p.id",
      {}, [&out](const RowView& row) {
        out.push_back({row.integer(0), std::string(row.text(1))});
      });
  return out;
}

std::int64_t count_videos(Connection& c) {
  return c.integer_of("SELECT COUNT(*) FROM photos WHERE media_kind <> 'photo'");
}

void insert_photo_faces(Connection& c, std::int64_t photo_id, const std::vector<FaceRow>& faces) {
  // A photo deleted while its faces were looked for takes nothing with it: the foreign
  // key would refuse the rows.
  if (c.integer_of("SELECT COUNT(*) FROM photos WHERE id = ?", {photo_id}) == 0) return;
  if (faces.empty()) {
    c.execute(
        "INSERT INTO faces (photo_id, embedding, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
        "VALUES (?, '[]', NULL, NULL, NULL, NULL, 0.0)",
        {photo_id});
    return;
  }
  for (const FaceRow& f : faces) {
    c.execute(
        "INSERT INTO faces (photo_id, embedding, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {photo_id, f.embedding, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.confidence});
  }
}

std::int64_t count_face_embeddings(Connection& c) {
  return c.integer_of("SELECT COUNT(*) FROM faces WHERE embedding IS NOT NULL");
}

void for_each_face_embedding(Connection& c,
                             const std::function<void(std::int64_t, std::string_view)>& fn) {
  c.for_each_row("SELECT id, embedding FROM faces WHERE embedding IS NOT NULL ORDER BY id", {},
                 [&fn](const RowView& row) { fn(row.integer(0), row.text(1)); });
}

std::vector<FacePerson> list_face_people(Connection& c) {
  std::vector<FacePerson> out;
  c.for_each_row(
      "SELECT f.id, p.id, p.name, f.pinned, p.confirmed FROM faces f JOIN people p ON p.id = "
      "f.person_id ORDER BY f.id",
      {}, [&out](const RowView& row) {
        out.push_back({row.integer(0), row.integer(1), row.optional_text(2), row.integer(3) != 0,
                       row.integer(4) != 0});
      });
  return out;
}

std::vector<FaceRejection> list_face_rejections(Connection& c) {
  std::vector<FaceRejection> out;
  c.for_each_row("SELECT face_id, person_id FROM face_rejections ORDER BY face_id, person_id", {},
                 [&out](const RowView& row) {
                   out.push_back({row.integer(0), row.integer(1)});
                 });
  return out;
}

std::vector<std::string> list_confirmed_names(Connection& c) {
  std::vector<std::string> out;
  c.for_each_row("SELECT name FROM people WHERE confirmed = 1 AND name IS NOT NULL", {},
                 [&out](const RowView& row) { out.emplace_back(row.text(0)); });
  return out;
}

void replace_people(Connection& c, const std::vector<NewPerson>& people) {
  c.execute(
      "DELETE FROM face_rejections WHERE person_id IN (SELECT id FROM people WHERE confirmed = 0)");
  c.execute("DELETE FROM people WHERE confirmed = 0");
  // Each face row holds its embedding text, so a face is written only when its person
  // changes, and once.
  std::vector<std::int64_t> placed;
  for (const NewPerson& p : people)
    placed.insert(placed.end(), p.face_ids.begin(), p.face_ids.end());
  c.execute(
      "UPDATE faces SET person_id = NULL WHERE person_id IS NOT NULL AND pinned = 0 AND id NOT IN "
      "(SELECT value FROM json_each(?))",
      {json_dumps(Json(placed))});
  for (const NewPerson& p : people) {
    std::int64_t person_id = 0;
    if (p.id) {
      person_id = *p.id;
    } else {
      c.execute("INSERT INTO people (name) VALUES (?)", {p.name});
      person_id = c.last_insert_rowid();
    }
    c.execute(
        "UPDATE faces SET person_id = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND "
        "person_id IS NOT ?1",
        {person_id, json_dumps(Json(p.face_ids))});
  }
  refresh_people_on(c);
  c.execute(
      "DELETE FROM face_rejections WHERE person_id IN (SELECT id FROM people WHERE face_count = "
      "0)");
  c.execute("DELETE FROM people WHERE face_count = 0");
  forget_people_undo_on(c);
}

}  // namespace nimbrel
