/*
 * Runs the catalogue's small reads and edits, each as a lambda given to run_read or run_write,
 * which supplies the Connection and the transaction around it. The coroutine waits for that lambda
 * and passes its result on. A parameter taken by reference stays a reference in the coroutine, so
 * the caller's strings and id lists must live until the task has finished. Single texts come
 * through text_of_row and face boxes through first_crop; edits with wider effects are delegated to
 * functions that work on the same Connection.
 */
#include "database/catalogue_store.h"

#include "database/file_records.h"
#include "database/people_edits.h"
#include "database/user_edits.h"

namespace nimbrel {
namespace {

// The first column of the statement's row as text; nothing without a row or for null.
// The columns read this way have TEXT affinity, so a number never comes back as one.
std::optional<std::string> text_of_row(Connection& c, const std::string& sql,
                                       const Params& params) {
  std::optional<std::string> text;
  c.for_each_row(sql, params, [&text](const RowView& row) {
    // for_each_row has no early stop, so once a text is held the remaining rows are stepped over
    // unread.
    if (!text) text = row.optional_text(0);
  });
  return text;
}

}  // namespace

Task<std::vector<std::string>> list_scanned_folders(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) { return scanned_folders_on(c); });
}

Task<EditCounts> read_edit_counts(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) { return count_user_edits(c); });
}

Task<Rows> list_people(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.query(
        "SELECT id, name, face_count, thumbnail_path FROM people ORDER BY face_count DESC");
  });
}

Task<Rows> list_events(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.query(
        "SELECT id, name, category, photo_count, start_date, end_date, thumbnail_path FROM events "
        "ORDER BY start_date ASC");
  });
}

Task<Rows> list_event_photos(Catalogue& catalogue, std::int64_t event_id, std::int64_t limit) {
  co_return co_await catalogue.run_read([event_id, limit](Connection& c) {
    // Both values are 64-bit integers bound by position, so swapping them would compile and
    // quietly query the wrong event.
    return c.query(
        "SELECT id, path, filename, taken_at, quality_score FROM photos WHERE event_id = ? "
        "ORDER BY quality_score DESC NULLS LAST, taken_at ASC LIMIT ?",
        {event_id, limit});
  });
}

Task<> set_person_name(Catalogue& catalogue, std::int64_t person_id, const std::string& name) {
  co_await catalogue.run_write(
      [&name, person_id](Connection& c) { rename_person_on(c, person_id, name); });
}

Task<> set_event_name(Catalogue& catalogue, std::int64_t event_id, const std::string& name) {
  co_await catalogue.run_write(
      [&name, event_id](Connection& c) { rename_event_on(c, event_id, name); });
}

Task<> keep_duplicates(Catalogue& catalogue, const std::vector<std::int64_t>& keep_ids,
                       const std::vector<std::int64_t>& remove_ids) {
  co_await catalogue.run_write(
      [&keep_ids, &remove_ids](Connection& c) { keep_duplicates_on(c, keep_ids, remove_ids); });
}

Task<> set_photo_event(Catalogue& catalogue, std::optional<std::int64_t> photo_id,
                       std::optional<std::int64_t> event_id) {
  // The two optionals are by-value parameters kept in the coroutine's frame, which outlives the
  // awaited lambda, so capturing them by reference holds.
  co_await catalogue.run_write(
      [&photo_id, &event_id](Connection& c) { move_photo_to_event_on(c, photo_id, event_id); });
}

Task<std::unordered_set<std::string>> list_catalogued_paths(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::unordered_set<std::string> paths;
    c.for_each_row("SELECT path FROM photos", {}, [&paths](const RowView& row) {
      // text() would turn a null path into "", and the set would then claim that an empty path is
      // catalogued.
      if (!row.is_null(0)) paths.emplace(row.text(0));
    });
    return paths;
  });
}

Task<std::optional<std::string>> photo_path(Catalogue& catalogue, std::int64_t photo_id) {
  co_return co_await catalogue.run_read([photo_id](Connection& c) {
    return text_of_row(c, "SELECT path FROM photos WHERE id = ?", {photo_id});
  });
}

Task<> delete_photo_rows(Catalogue& catalogue, std::int64_t photo_id) {
  co_await catalogue.run_write([photo_id](Connection& c) {
    // Faces go first, so that with foreign keys enforced no face still refers to the photo when
    // its row is deleted. The recount comes last because it must no longer see the photo.
    c.execute("DELETE FROM faces WHERE photo_id = ?", {photo_id});
    c.execute("DELETE FROM photos WHERE id = ?", {photo_id});
    recount_event_photos_on(c);
  });
}

Task<std::optional<std::string>> event_thumbnail_path(Catalogue& catalogue, std::int64_t event_id) {
  co_return co_await catalogue.run_read([event_id](Connection& c) {
    return text_of_row(c, "SELECT thumbnail_path FROM events WHERE id = ?", {event_id});
  });
}

namespace {

// The text in `where` is pasted after an AND and may carry its own ORDER BY, since only LIMIT
// follows it. It must be fixed SQL that refers to the id as ?1; a condition containing OR would
// need its own parentheses.
std::optional<FaceCrop> first_crop(Connection& c, const std::string& where, std::int64_t id) {
  std::optional<FaceCrop> crop;
  c.for_each_row(
      "SELECT f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, p.path FROM faces f JOIN photos p ON p.id "
      "= f.photo_id WHERE f.bbox_w > 0 AND EXISTS (SELECT 1 FROM face_embeddings e WHERE "
      "e.face_id = f.id) AND " +
          where + " LIMIT 1",
      {id}, [&crop](const RowView& row) {
        // LIMIT 1 has already chosen the face, so a photo without a path gives nothing, not the
        // next face.
        if (row.is_null(4)) return;
        // A fractional coordinate loses its fraction: 12.7 reads as 12.
        const auto coord = [&row](int i) { return row.is_number(i) ? row.integer(i) : 0; };
        crop = FaceCrop{std::string(row.text(4)), coord(0), coord(1), coord(2), coord(3)};
      });
  return crop;
}

}  // namespace

Task<std::optional<FaceCrop>> best_face_of_person(Catalogue& catalogue, std::int64_t person_id) {
  co_return co_await catalogue.run_read([person_id](Connection& c) {
    // The comparison with cover_face_id is 1 for the cover face and 0 for others, so a cover with
    // confidence 0.6 still beats a face with 0.9. Without a cover it is null for every face and
    // confidence alone decides, as it does when first_crop's conditions drop the cover. The
    // numbered ?1 lets one bound value serve both places.
    return first_crop(c,
                      "f.person_id = ?1 ORDER BY f.id = (SELECT cover_face_id FROM people WHERE "
                      "id = ?1) DESC, f.confidence DESC",
                      person_id);
  });
}

Task<std::optional<FaceCrop>> face_by_id(Catalogue& catalogue, std::int64_t face_id) {
  co_return co_await catalogue.run_read(
      [face_id](Connection& c) { return first_crop(c, "f.id = ?1", face_id); });
}

}  // namespace nimbrel
