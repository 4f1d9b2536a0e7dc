#include "database/faces_store.h"

namespace nimbrel {

std::vector<PhotoToSearch> list_photos_without_faces(Connection& c) {
  std::vector<PhotoToSearch> out;
  c.for_each_row(
      "SELECT p.id, p.path FROM photos p WHERE p.processed_at IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id) ORDER BY p.id",
      {}, [&out](const RowView& row) {
        out.push_back({row.integer(0), std::string(row.text(1))});
      });
  return out;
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
      "SELECT f.id, p.id, p.name FROM faces f JOIN people p ON p.id = f.person_id ORDER BY f.id",
      {}, [&out](const RowView& row) {
        FacePerson fp{row.integer(0), row.integer(1), std::nullopt};
        if (!row.is_null(2)) fp.name = std::string(row.text(2));
        out.push_back(std::move(fp));
      });
  return out;
}

void replace_people(Connection& c, const std::vector<NewPerson>& people) {
  c.execute("DELETE FROM people");
  c.execute("UPDATE faces SET person_id = NULL WHERE person_id IS NOT NULL");
  for (const NewPerson& p : people) {
    c.execute("INSERT INTO people (name) VALUES (?)", {p.name});
    const std::int64_t person_id = c.last_insert_rowid();
    for (const std::int64_t face_id : p.face_ids)
      c.execute("UPDATE faces SET person_id = ? WHERE id = ?", {person_id, face_id});
  }
  c.execute(
      "UPDATE people SET face_count = (SELECT COUNT(*) FROM faces f WHERE f.person_id = "
      "people.id)");
  c.execute(
      "UPDATE people SET thumbnail_path = (SELECT ph.path FROM faces f JOIN photos ph ON ph.id = "
      "f.photo_id WHERE f.person_id = people.id ORDER BY f.confidence DESC, f.id LIMIT 1)");
}

}  // namespace nimbrel
