/*
 * Carries out the user's corrections of people and faces in SQL and keeps a log to take them back.
 * An edit checks its arguments, builds a Snapshot of the rows it may change, writes, and stores
 * the snapshot in people_undo last. Edits that move faces or set a cover run settle once the face
 * rows are final, as it recounts people and drops empty ones. Undo hands the newest entry to
 * restore and deletes it, so repeated calls step back edit by edit. No transaction is opened here:
 * the caller's must hold a whole edit together.
 */
#include "database/people_edits.h"

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "common/json_text.h"

namespace nimbrel {

namespace {

// The primary key on (face_id, person_id) lets INSERT OR IGNORE skip a refusal already recorded;
// it leads with face_id, so look-ups by person need the second index. AUTOINCREMENT keeps undo ids
// rising, so the highest id is the latest edit.
const char* const PEOPLE_EDIT_TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS face_rejections (
    face_id INTEGER NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
    person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
    PRIMARY KEY (face_id, person_id)
);
CREATE INDEX IF NOT EXISTS idx_face_rejections_person ON face_rejections(person_id);

CREATE TABLE IF NOT EXISTS people_undo (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    snapshot TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
)SQL";

bool has_column(Connection& c, const char* table, const char* column) {
  return c.integer_of("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column}) >
         0;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, hence the test first. Names cannot be bound in ALTER
// TABLE, so the arguments are pasted in and must be fixed text from the code.
void add_column(Connection& c, const char* table, const char* column, const char* declaration) {
  if (has_column(c, table, column)) return;
  c.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration);
}

// A list of ids as one JSON parameter, read back with json_each: no limit on the number of
// ids and one prepared statement whatever their number.
std::string id_list(const std::vector<std::int64_t>& ids) { return json_dumps(Json(ids)); }
// Holds one unnumbered placeholder, so each use takes the next parameter in order; after a ?1 it
// becomes ?2. An empty list matches no row.
constexpr const char* IN_LIST = "(SELECT value FROM json_each(?))";

// {7, 3, 7} becomes {3, 7}. The order matters to callers: the binary search in a merge and the
// pairing of ids with faces_people both rest on it.
std::vector<std::int64_t> unique_ids(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void require_person(Connection& c, std::int64_t person_id) {
  if (!person_exists(c, person_id))
    throw Error(ErrorKind::not_found, "Person " + std::to_string(person_id) + " not found");
}

// The faces' current people (null for none), after checking that every face exists and is a
// real face rather than a photo's placeholder row. `face_ids` is sorted and without repeats;
// one statement reads them all, so the first fault reported is that of the lowest id.
std::vector<std::optional<std::int64_t>> faces_people(Connection& c,
                                                      const std::vector<std::int64_t>& face_ids) {
  // An empty list would pass the checks below without a row to fail on, and the edit would log an
  // undo entry for nothing.
  if (face_ids.empty()) throw Error(ErrorKind::invalid_input, "face_ids must not be empty");
  std::vector<std::optional<std::int64_t>> people;
  people.reserve(face_ids.size());
  // The LEFT JOIN starts from the list, so an id without a face still yields a row, with a null
  // f.id, instead of dropping out. With the ORDER BY this puts the owner of face_ids[i] at
  // people[i].
  c.for_each_row(
      "SELECT j.value, f.id, f.person_id, NOT EXISTS (SELECT 1 FROM face_embeddings e WHERE "
      "e.face_id = f.id) FROM json_each(?) j LEFT JOIN faces f ON f.id = j.value ORDER BY j.value",
      {id_list(face_ids)}, [&people](const RowView& row) {
        const std::int64_t id = row.integer(0);
        // Tested before the placeholder flag, because a missing face has no embedding either and
        // would otherwise be reported as a photo without faces.
        if (!row.optional_integer(1))
          throw Error(ErrorKind::not_found, "Face " + std::to_string(id) + " not found");
        if (row.integer(3) != 0)
          throw Error(ErrorKind::invalid_input,
                      "Face " + std::to_string(id) + " marks a photo without faces, not a face");
        people.push_back(row.optional_integer(2));
      });
  return people;
}

// The undo record of one edit: the rows it may change, as they were before it: the rows of
// `people`, the faces `faces` and every face of `whole_people` (all of `people` when not
// given), and the refusals by those faces or of those people.
class Snapshot {
 public:
  // Must be built before the edit's first write. Leaving out `whole_people` records all faces of
  // `people`, which an edit needs when confirm may pin them; an empty list is different and
  // records just the faces in `faces`.
  Snapshot(Connection& c, std::vector<std::int64_t> people, const std::vector<std::int64_t>& faces,
           std::optional<std::vector<std::int64_t>> whole_people = std::nullopt)
      : people_(unique_ids(std::move(people))) {
    const std::string p = id_list(people_);
    // SELECT * carries each column of the row under its name, and restore_person_row writes back
    // whatever names it finds, so a column added to people later is covered too.
    for (const Row& row : c.query(std::string("SELECT * FROM people WHERE id IN ") + IN_LIST, {p}))
      rows_.push_back(row);
    // A face that meets both conditions is still one row. Each is stored as [id, person, pin],
    // with null for no person, and restore reads these by position.
    c.for_each_row(std::string("SELECT id, person_id, pinned FROM faces WHERE id IN ") + IN_LIST +
                       " OR person_id IN " + IN_LIST,
                   {id_list(faces), whole_people ? id_list(*whole_people) : p},
                   [this](const RowView& row) {
                     faces_.push_back(Json::array({row.integer(0), row.value(1), row.integer(2)}));
                     face_ids_.push_back(row.integer(0));
                   });
    // Needs face_ids_ filled by the query above, so that refusals by faces reached through their
    // person are recorded along with those of the faces named.
    c.for_each_row(std::string("SELECT face_id, person_id FROM face_rejections WHERE face_id IN ") +
                       IN_LIST + " OR person_id IN " + IN_LIST,
                   {id_list(face_ids_), p}, [this](const RowView& row) {
                     rejections_.push_back(Json::array({row.integer(0), row.integer(1)}));
                   });
  }

  // For a person inserted after the snapshot was taken: it has no earlier row to go back to, so
  // undo deletes it.
  void created(std::int64_t person_id) { created_.push_back(person_id); }

  // The keys written here are the ones restore reads, and entries already in the log keep the form
  // they were saved in.
  void save(Connection& c, const char* kind) const {
    Json s = Json::object();
    s["people_ids"] = people_;
    s["people"] = rows_;
    s["face_ids"] = face_ids_;
    s["faces"] = faces_;
    s["rejections"] = rejections_;
    s["created"] = created_;
    c.execute("INSERT INTO people_undo (kind, snapshot) VALUES (?, ?)", {kind, json_dumps(s)});
  }

 private:
  // Sorted and without repeats; an id stays here even if no people row was found for it.
  std::vector<std::int64_t> people_;
  Json rows_ = Json::array();
  // The ids of the faces in faces_, in the same order.
  std::vector<std::int64_t> face_ids_;
  Json faces_ = Json::array();
  Json rejections_ = Json::array();
  std::vector<std::int64_t> created_;
};

// Puts a person back whether the edit changed the row or removed it. An upsert is used because
// INSERT OR REPLACE would delete an existing row first, and with foreign keys enforced that would
// cascade to its refusals.
void restore_person_row(Connection& c, Json row) {
  // A cover whose photo was deleted meanwhile cannot come back.
  if (!row["cover_face_id"].is_null() &&
      c.integer_of("SELECT COUNT(*) FROM faces WHERE id = ?", {row["cover_face_id"]}) == 0)
    row["cover_face_id"] = nullptr;
  std::string columns, marks, updates;
  Params params;
  // Column names come from the stored row and values are bound in the same order. {id: 4, name:
  // "Ann"} gives the columns "id, name", the marks "?, ?" and the update "name = excluded.name".
  for (const auto& [key, value] : row.items()) {
    if (!columns.empty()) columns += ", ", marks += ", ";
    columns += key;
    marks += "?";
    if (key != "id") {
      // Has its own emptiness test because id adds nothing here: after an id in first place, the
      // columns already need a comma while the updates do not.
      if (!updates.empty()) updates += ", ";
      updates += key;
      updates += " = excluded.";
      updates += key;
    }
    params.push_back(value);
  }
  c.execute("INSERT INTO people (" + columns + ") VALUES (" + marks +
                ") ON CONFLICT(id) DO UPDATE SET " + updates,
            params);
}

// Brings the recorded rows back to their state before the edit. Created people go first, then the
// recorded people return, and last the faces and refusals that refer to them by id.
void restore(Connection& c, const Json& s) {
  const std::string created = json_dumps(s["created"]);
  // A created person is not among people_ids, so refusals of it by other faces would escape the
  // wider delete further down.
  c.execute(std::string("DELETE FROM face_rejections WHERE person_id IN ") + IN_LIST, {created});
  c.execute(std::string("DELETE FROM people WHERE id IN ") + IN_LIST, {created});
  for (const Json& row : s["people"]) restore_person_row(c, row);
  // Only the faces the edit changed are written back.
  c.execute(
      "UPDATE faces SET person_id = s.person, pinned = s.pinned FROM (SELECT value ->> 0 AS id, "
      "value ->> 1 AS person, value ->> 2 AS pinned FROM json_each(?)) AS s WHERE faces.id = s.id "
      "AND (faces.person_id IS NOT s.person OR faces.pinned IS NOT s.pinned)",
      {json_dumps(s["faces"])});
  // Clears what the edit may have added before the recorded refusals go back in; inserting alone
  // would leave the new ones standing. After "not this person" on face 12 of person 4, this
  // removes the pair (12, 4).
  c.execute(std::string("DELETE FROM face_rejections WHERE face_id IN ") + IN_LIST +
                " OR person_id IN " + IN_LIST,
            {json_dumps(s["face_ids"]), json_dumps(s["people_ids"])});
  // The face or person may have gone since the edit. OR IGNORE does not cover foreign key
  // violations, so the EXISTS tests leave such pairs out rather than let the whole undo fail.
  c.execute(
      "INSERT OR IGNORE INTO face_rejections (face_id, person_id) SELECT value ->> 0, value ->> 1 "
      "FROM json_each(?) WHERE EXISTS (SELECT 1 FROM faces WHERE id = value ->> 0) "
      "AND EXISTS (SELECT 1 FROM people WHERE id = value ->> 1)",
      {json_dumps(s["rejections"])});
}

// The person becomes the user's: kept by re-clustering, with its present faces pinned.
void confirm(Connection& c, const std::vector<std::int64_t>& people) {
  const std::string p = id_list(people);
  c.execute(std::string("UPDATE people SET confirmed = 1 WHERE id IN ") + IN_LIST, {p});
  // The pinned = 0 test spares rows already pinned, such as faces a merge has just moved.
  c.execute(std::string("UPDATE faces SET pinned = 1 WHERE pinned = 0 AND person_id IN ") + IN_LIST,
            {p});
}

// `where` is either empty, for all people, or a condition starting with " AND "; its placeholders
// are filled from `params` in each of the three statements.
void refresh_people(Connection& c, const std::string& where, const Params& params) {
  // Runs before the thumbnails, which follow cover_face_id and would otherwise show a face that
  // has moved to someone else.
  c.execute(
      "UPDATE people SET cover_face_id = NULL WHERE cover_face_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM faces f WHERE f.id = people.cover_face_id AND f.person_id = people.id)" +
          where,
      params);
  // "WHERE 1" gives the " AND ..." text something to attach to, as this statement has no condition
  // of its own: " AND id IN (...)" becomes "WHERE 1 AND id IN (...)".
  c.execute(
      "UPDATE people SET face_count = (SELECT COUNT(*) FROM faces f WHERE f.person_id = "
      "people.id)" +
          std::string(where.empty() ? "" : " WHERE 1") + where,
      params);
  // Takes the cover face's photo, else that of the most confident face, with the lower id winning
  // a tie. A person without faces gets null.
  c.execute(
      "UPDATE people SET thumbnail_path = COALESCE((SELECT ph.path FROM faces f JOIN photos ph ON "
      "ph.id = f.photo_id WHERE f.id = people.cover_face_id), (SELECT ph.path FROM photos ph "
      "WHERE ph.id = (SELECT f.photo_id FROM faces f WHERE f.person_id = people.id ORDER BY "
      "f.confidence DESC, f.id LIMIT 1)))" +
          std::string(where.empty() ? "" : " WHERE 1") + where,
      params);
}

// Counts and thumbnails of the people touched; those left without a face are removed.
void settle(Connection& c, const std::vector<std::int64_t>& people) {
  // Callers pass the people who gained or lost faces. The refresh must come first, since the
  // deletes below trust the stored face_count.
  const std::string p = id_list(people);
  refresh_people(c, std::string(" AND id IN ") + IN_LIST, {p});
  const std::string empty =
      std::string("SELECT id FROM people WHERE face_count = 0 AND id IN ") + IN_LIST;
  // Goes before the delete of the people, because the subquery finds the empty ones through their
  // rows.
  c.execute("DELETE FROM face_rejections WHERE person_id IN (" + empty + ")", {p});
  c.execute("DELETE FROM people WHERE face_count = 0 AND id IN " + std::string(IN_LIST), {p});
}

// `before` holds the faces' owners from before the move, as faces_people returned them; afterwards
// the table no longer tells who lost a face.
void assign_to(Connection& c, const std::vector<std::int64_t>& face_ids,
               const std::vector<std::optional<std::int64_t>>& before, std::int64_t person_id) {
  confirm(c, {person_id});
  const std::string f = id_list(face_ids);
  // IS NOT also holds for a face with a null person, where != would give null and skip it. Faces
  // already pinned to this person are not rewritten.
  c.execute(std::string("UPDATE faces SET person_id = ?1, pinned = 1 WHERE id IN ") + IN_LIST +
                " AND (person_id IS NOT ?1 OR pinned != 1)",
            {person_id, f});
  // A face must not belong to a person and refuse that person at once, so the new assignment
  // overrides the earlier refusal.
  c.execute(
      std::string("DELETE FROM face_rejections WHERE person_id = ? AND face_id IN ") + IN_LIST,
      {person_id, f});
  // With receiver 9 and former owners {4, none, 4} this collects {9, 4, 4}, and settle gets {4,
  // 9}.
  std::vector<std::int64_t> touched{person_id};
  for (const auto& p : before)
    if (p) touched.push_back(*p);
  settle(c, unique_ids(touched));
}

// Owners without the gaps and repeats: {5, none, 2, 5} gives {2, 5}.
std::vector<std::int64_t> present(const std::vector<std::optional<std::int64_t>>& people) {
  std::vector<std::int64_t> out;
  for (const auto& p : people)
    if (p) out.push_back(*p);
  return unique_ids(out);
}

}  // namespace

void add_people_edit_tables(Connection& c) {
  // SQLite accepts an added NOT NULL column only with a default that is not null; existing rows
  // then read as 0, that is, not pinned.
  add_column(c, "faces", "pinned", "INTEGER NOT NULL DEFAULT 0");
  add_column(c, "people", "confirmed", "INTEGER NOT NULL DEFAULT 0");
  add_column(c, "people", "hidden", "INTEGER NOT NULL DEFAULT 0");
  // Has no default on purpose: with foreign keys enforced, SQLite lets an added REFERENCES column
  // default to nothing but null. Deleting the face clears the cover.
  add_column(c, "people", "cover_face_id", "INTEGER REFERENCES faces(id) ON DELETE SET NULL");
  c.execute_script(PEOPLE_EDIT_TABLES);
}

bool person_exists(Connection& c, std::int64_t person_id) {
  return c.integer_of("SELECT COUNT(*) FROM people WHERE id = ?", {person_id}) > 0;
}

void merge_people_on(Connection& c, const std::vector<std::int64_t>& ids, std::int64_t into) {
  if (ids.empty()) throw Error(ErrorKind::invalid_input, "ids must not be empty");
  // For ids {8, 3, 8} and into 5, `from` is {3, 8}, in the order the binary search below needs.
  const std::vector<std::int64_t> from = unique_ids(ids);
  if (std::binary_search(from.begin(), from.end(), into))
    throw Error(ErrorKind::invalid_input, "Cannot merge a person into itself");
  require_person(c, into);
  // All ids are checked before the first write, so one unknown person stops the merge with nothing
  // changed.
  for (const std::int64_t id : from) require_person(c, id);

  std::vector<std::int64_t> all = from;
  all.push_back(into);
  // No faces are named, because those that move or get pinned all belong to one of these people
  // and are recorded through them.
  const Snapshot before(c, all, {});
  const std::string f = id_list(from);
  // Pinned as they move: a second pass over the same rows would rewrite them again.
  c.execute(std::string("UPDATE faces SET person_id = ?, pinned = 1 WHERE person_id IN ") + IN_LIST,
            {into, f});
  // Pins the faces `into` had before the merge; the ones that joined it are pinned already.
  confirm(c, {into});
  // A face that refused one of the merged people refuses the merged person, unless it is
  // now the merged person's own face.
  c.execute(std::string("INSERT OR IGNORE INTO face_rejections (face_id, person_id) SELECT "
                        "face_id, ? FROM face_rejections WHERE person_id IN ") +
                IN_LIST,
            {into, f});
  // Works only after the faces have moved, since it recognises the person's own faces by their
  // present person_id.
  c.execute(
      "DELETE FROM face_rejections WHERE person_id = ?1 AND face_id IN (SELECT id FROM faces "
      "WHERE person_id = ?1)",
      {into});
  // The refusals were copied to `into` above, so the originals can go, and they go before the
  // people they name.
  c.execute(std::string("DELETE FROM face_rejections WHERE person_id IN ") + IN_LIST, {f});
  c.execute(std::string("DELETE FROM people WHERE id IN ") + IN_LIST, {f});
  // The merged people are gone by now, leaving just `into` to recount. If none of those involved
  // had a face, `into` is removed as well.
  settle(c, {into});
  before.save(c, "merge");
}

void assign_faces_on(Connection& c, const std::vector<std::int64_t>& face_ids,
                     std::int64_t person_id) {
  const auto ids = unique_ids(face_ids);
  const auto people = faces_people(c, ids);
  require_person(c, person_id);
  // Former owners are recorded too, since settle may change their counts, covers and thumbnails or
  // delete them.
  std::vector<std::int64_t> touched = present(people);
  touched.push_back(person_id);
  // The people who lose faces keep their other faces as they are; only the person who
  // gains them has every face pinned.
  const Snapshot before(c, touched, ids, std::vector<std::int64_t>{person_id});
  assign_to(c, ids, people, person_id);
  before.save(c, "assign");
}

std::int64_t assign_faces_to_new_person_on(Connection& c, const std::vector<std::int64_t>& face_ids,
                                           const std::string& name) {
  const auto ids = unique_ids(face_ids);
  const auto people = faces_people(c, ids);
  // Taken before the insert, so the new person is not in it. The empty last list keeps the former
  // owners' other faces out, as this edit does not pin them.
  Snapshot before(c, present(people), ids, std::vector<std::int64_t>{});
  c.execute("INSERT INTO people (name, confirmed) VALUES (?, 1)", {name});
  // Read straight after the insert, before another insert on this connection can replace the
  // value.
  const std::int64_t person_id = c.last_insert_rowid();
  // Without this, undo would give the faces back but leave the new person behind.
  before.created(person_id);
  assign_to(c, ids, people, person_id);
  before.save(c, "assign");
  return person_id;
}

void unassign_faces_on(Connection& c, const std::vector<std::int64_t>& face_ids) {
  const auto ids = unique_ids(face_ids);
  const auto people = faces_people(c, ids);
  // people[i] is the owner of ids[i]. The loop finishes before the first write, so one face
  // without a person refuses the whole request.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!people[i])
      throw Error(ErrorKind::invalid_input, "Face " + std::to_string(ids[i]) + " has no person");
  const std::vector<std::int64_t> persons = present(people);
  // Records all faces of these people, not just the ones taken away, because confirm pins those
  // that stay.
  const Snapshot before(c, persons, ids);
  // Runs while the faces still have their person, so it pins the departing ones as well; the
  // update below unpins them again.
  confirm(c, persons);
  const std::string f = id_list(ids);
  // Must come before the update, as it reads the person from the face row. For face 12 of person 4
  // it records (12, 4), and then the face's person becomes null.
  c.execute(std::string("INSERT OR IGNORE INTO face_rejections (face_id, person_id) SELECT id, "
                        "person_id FROM faces WHERE id IN ") +
                IN_LIST,
            {f});
  c.execute(std::string("UPDATE faces SET person_id = NULL, pinned = 0 WHERE id IN ") + IN_LIST,
            {f});
  // A person who lost their last face is deleted here, together with the refusals just recorded
  // for them.
  settle(c, persons);
  before.save(c, "unassign");
}

void set_person_hidden_on(Connection& c, std::int64_t person_id, bool hidden) {
  require_person(c, person_id);
  // Hiding also confirms the person and pins their faces, so the snapshot needs those faces too.
  // No face moves, hence no settle.
  const Snapshot before(c, {person_id}, {});
  c.execute("UPDATE people SET hidden = ? WHERE id = ?", {hidden ? 1 : 0, person_id});
  confirm(c, {person_id});
  before.save(c, "hide");
}

void set_person_cover_on(Connection& c, std::int64_t person_id, std::int64_t face_id) {
  require_person(c, person_id);
  // Index 0 exists for certain: the list has one id, and an unknown face or a placeholder has
  // thrown by then.
  const auto owner = faces_people(c, {face_id})[0];
  // An empty owner compares unequal to any id, so a face without a person is refused here too.
  if (owner != person_id)
    throw Error(ErrorKind::invalid_input, "Face " + std::to_string(face_id) +
                                              " is not a face of person " +
                                              std::to_string(person_id));
  const Snapshot before(c, {person_id}, {});
  c.execute("UPDATE people SET cover_face_id = ? WHERE id = ?", {face_id, person_id});
  confirm(c, {person_id});
  // Needed after the cover is set, because the thumbnail path is worked out from it. The person
  // holds at least this face and so is not removed.
  settle(c, {person_id});
  before.save(c, "cover");
}

void rename_person_on(Connection& c, std::int64_t person_id, const std::string& name) {
  // Returns without an undo entry, so the next undo still takes back the edit before this call.
  if (!person_exists(c, person_id)) return;
  const Snapshot before(c, {person_id}, {});
  c.execute("UPDATE people SET name = ? WHERE id = ?", {name, person_id});
  confirm(c, {person_id});
  before.save(c, "rename");
}

std::optional<std::string> undo_people_edit_on(Connection& c) {
  // The highest id is the most recent edit; snapshots must be undone newest first, as each
  // describes the state just before its own edit.
  const Row last =
      c.query_one("SELECT id, kind, snapshot FROM people_undo ORDER BY id DESC LIMIT 1");
  if (last.is_null()) return std::nullopt;
  restore(c, json_parse(last["snapshot"].get<std::string>()));
  // Removing the entry lets the next call reach the one before it. The undo itself is not logged,
  // so it cannot be taken back.
  c.execute("DELETE FROM people_undo WHERE id = ?", {last["id"]});
  return last["kind"].get<std::string>();
}

void forget_people_undo_on(Connection& c) { c.execute("DELETE FROM people_undo"); }

// Covers all people in one go and, unlike settle, keeps those whose count comes out as 0.
void refresh_people_on(Connection& c) { refresh_people(c, "", {}); }

std::vector<PersonDetails> list_people_details(Connection& c) {
  std::vector<PersonDetails> out;
  // face_count is the stored value, not a fresh count, so it is as current as the last refresh.
  // Null reads as 0, and equal counts are ordered by id.
  c.for_each_row(
      "SELECT id, name, face_count, hidden, cover_face_id FROM people ORDER BY face_count DESC, id",
      {}, [&out](const RowView& row) {
        out.push_back({row.integer(0), row.optional_text(1), row.optional_integer(2).value_or(0),
                       row.integer(3) != 0, row.optional_integer(4)});
      });
  return out;
}

PersonPhotoPage list_person_photos(Connection& c, std::int64_t person_id, std::int64_t offset,
                                   std::int64_t limit) {
  // The total covers all pages, not just this one, and counts a photo once even when it shows the
  // person in two faces.
  PersonPhotoPage page;
  page.total =
      c.integer_of("SELECT COUNT(DISTINCT photo_id) FROM faces WHERE person_id = ?", {person_id});
  // The parameters are bound as person, limit, offset, unlike the function's own order. "taken_at
  // IS NULL" is 0 for dated photos and 1 for undated ones, which puts the latter last; the id
  // settles equal dates, so pages neither overlap nor skip.
  c.for_each_row(
      "SELECT ph.id, ph.path, ph.filename, ph.taken_at, (SELECT f.id FROM faces f WHERE "
      "f.photo_id = ph.id AND f.person_id = ?1 ORDER BY f.confidence DESC, f.id LIMIT 1) "
      "FROM photos ph WHERE ph.id IN (SELECT photo_id FROM faces WHERE person_id = ?1) "
      "ORDER BY ph.taken_at IS NULL, ph.taken_at DESC, ph.id DESC LIMIT ?2 OFFSET ?3",
      {person_id, limit, offset}, [&page](const RowView& row) {
        page.photos.push_back({row.integer(0), std::string(row.text(1)), std::string(row.text(2)),
                               row.optional_text(3), row.integer(4)});
      });
  return page;
}

namespace {
// Reads by position: a query using it must select id, photo_id, the four box columns, confidence
// and pinned first, in that order. Further columns may follow, and missing box values or
// confidence become 0.
FaceInfo face_info(const RowView& row) {
  return {row.integer(0),
          row.integer(1),
          row.optional_integer(2).value_or(0),
          row.optional_integer(3).value_or(0),
          row.optional_integer(4).value_or(0),
          row.optional_integer(5).value_or(0),
          row.optional_real(6).value_or(0),
          row.integer(7) != 0};
}
}  // namespace

std::vector<FaceInfo> list_person_faces(Connection& c, std::int64_t person_id) {
  std::vector<FaceInfo> out;
  // The id breaks ties in confidence, so the order is the same on each call.
  c.for_each_row(
      "SELECT id, photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence, pinned FROM faces "
      "WHERE person_id = ? ORDER BY confidence DESC, id",
      {person_id}, [&out](const RowView& row) { out.push_back(face_info(row)); });
  return out;
}

void for_each_unassigned_face(Connection& c,
                              const std::function<void(const FaceInfo&, std::string_view)>& fn) {
  // The inner join leaves out faces without an embedding. Rows go to `fn` one by one without being
  // collected, and the FaceInfo is a temporary too, so `fn` must copy what it wants to keep.
  c.for_each_row(
      "SELECT f.id, f.photo_id, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.confidence, f.pinned, "
      "e.embedding FROM faces f JOIN face_embeddings e ON e.face_id = f.id "
      "WHERE f.person_id IS NULL ORDER BY f.id",
      {}, [&fn](const RowView& row) { fn(face_info(row), row.text(8)); });
}

}  // namespace nimbrel
