#include "database/faces_store.h"

#include "common/json_text.h"
#include "database/people_edits.h"

namespace nimbrel {

namespace {

bool faces_have_embedding_column(Connection& c) {
  return c.integer_of("SELECT COUNT(*) FROM pragma_table_info('faces') WHERE name = 'embedding'") >
         0;
}

}  // namespace

void move_face_embeddings(Connection& c) {
  // Declared BLOB like the column it replaces, so that every value comes across as it was
  // stored: no affinity converts it.
  // The table holds about one face's text per page, so counting its rows would read every
  // page; the index on the key alone, a few hundred keys a page, keeps the status's count of
  // faces cheap, as the index it replaces did.
  c.execute_script(R"SQL(
CREATE TABLE IF NOT EXISTS face_embeddings (
    face_id INTEGER PRIMARY KEY REFERENCES faces(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_face_embeddings_face ON face_embeddings(face_id);
)SQL");
  if (!faces_have_embedding_column(c)) return;
  c.execute(
      "INSERT INTO face_embeddings (face_id, embedding) SELECT id, embedding FROM faces "
      "WHERE CAST(embedding AS TEXT) != '[]' ORDER BY id");
  // The index's condition names the column, and SQLite drops no column an index uses.
  c.execute("DROP INDEX IF EXISTS idx_faces_found");
  c.execute("ALTER TABLE faces DROP COLUMN embedding");
}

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
        "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
        "VALUES (?, NULL, NULL, NULL, NULL, 0.0)",
        {photo_id});
    return;
  }
  for (const FaceRow& f : faces) {
    c.execute(
        "INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {photo_id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.confidence});
    c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (?, ?)",
              {c.last_insert_rowid(), f.embedding});
  }
}

std::int64_t count_face_embeddings(Connection& c) {
  return c.integer_of("SELECT COUNT(*) FROM face_embeddings");
}

std::int64_t count_people(Connection& c) { return c.integer_of("SELECT COUNT(*) FROM people"); }

void for_each_face_embedding(Connection& c,
                             const std::function<void(std::int64_t, std::string_view)>& fn) {
  c.for_each_row("SELECT face_id, embedding FROM face_embeddings ORDER BY face_id", {},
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
  // A face is written only when its person changes, and once: the unchanged majority of a
  // large catalogue costs no page writes.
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
