#include "database/catalogue_store.h"

#include "database/file_records.h"
#include "database/user_edits.h"

namespace nimbrel {
namespace {

// The text a row holds (a blob's bytes as text too); nothing for null or a number.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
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
    return c.query(
        "SELECT id, path, filename, taken_at, quality_score FROM photos WHERE event_id = ? "
        "ORDER BY quality_score DESC NULLS LAST, taken_at ASC LIMIT ?",
        {event_id, limit});
  });
}

Task<> set_person_name(Catalogue& catalogue, std::int64_t person_id, const std::string& name) {
  co_await catalogue.run_write([&name, person_id](Connection& c) {
    c.execute("UPDATE people SET name = ? WHERE id = ?", {name, person_id});
  });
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
  co_await catalogue.run_write(
      [&photo_id, &event_id](Connection& c) { move_photo_to_event_on(c, photo_id, event_id); });
}

Task<std::unordered_set<std::string>> list_catalogued_paths(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::unordered_set<std::string> paths;
    for (const Row& row : c.query("SELECT path FROM photos")) {
      if (row["path"].is_string()) paths.insert(row["path"].get<std::string>());
    }
    return paths;
  });
}

Task<std::optional<std::string>> photo_path(Catalogue& catalogue, std::int64_t photo_id) {
  co_return co_await catalogue.run_read([photo_id](Connection& c) {
    const Row row = c.query_one("SELECT path FROM photos WHERE id = ?", {photo_id});
    return row.is_null() ? std::nullopt : text_of(row["path"]);
  });
}

Task<> delete_photo_rows(Catalogue& catalogue, std::int64_t photo_id) {
  co_await catalogue.run_write([photo_id](Connection& c) {
    c.execute("DELETE FROM faces WHERE photo_id = ?", {photo_id});
    c.execute("DELETE FROM photos WHERE id = ?", {photo_id});
    recount_event_photos_on(c);
  });
}

Task<std::optional<std::string>> event_thumbnail_path(Catalogue& catalogue, std::int64_t event_id) {
  co_return co_await catalogue.run_read([event_id](Connection& c) {
    const Row row = c.query_one("SELECT thumbnail_path FROM events WHERE id = ?", {event_id});
    return row.is_null() ? std::nullopt : text_of(row["thumbnail_path"]);
  });
}

Task<std::optional<FaceCrop>> best_face_of_person(Catalogue& catalogue, std::int64_t person_id) {
  co_return co_await catalogue.run_read([person_id](Connection& c) -> std::optional<FaceCrop> {
    const Row face = c.query_one(
        "SELECT f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, p.path FROM faces f JOIN photos p ON p.id "
        "= f.photo_id "
        "WHERE f.person_id = ? AND f.bbox_w > 0 AND f.embedding != '[]' ORDER BY f.confidence DESC "
        "LIMIT 1",
        {person_id});
    if (face.is_null()) return std::nullopt;
    auto path = text_of(face["path"]);
    if (!path) return std::nullopt;
    const auto coord = [&face](const char* key) -> std::int64_t {
      return face[key].is_number() ? face[key].get<std::int64_t>() : 0;
    };
    return FaceCrop{std::move(*path), coord("bbox_x"), coord("bbox_y"), coord("bbox_w"),
                    coord("bbox_h")};
  });
}

}  // namespace nimbrel
