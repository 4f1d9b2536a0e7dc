#include "database/plan_store.h"

#include <unordered_map>

namespace nimbrel {
namespace {

// Column positions of the photo read below.
enum PhotoColumn {
  ID,
  PATH,
  FILENAME,
  TAKEN_AT,
  QUALITY,
  DUPLICATE_GROUP,
  IS_BEST,
  GPS_LAT,
  GPS_LON,
  EVENT_NAME,
  EVENT_CATEGORY,
  EVENT_ID,
  EVENT_SIZE,
  EVENT_START,
  CONTENT_IDENTIFIER
};

std::optional<std::string> nonempty_text_at(const RowView& row, int i) {
  if (row.is_null(i) || row.is_number(i)) return std::nullopt;
  const auto t = row.text(i);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

PlanPhoto to_record(const RowView& row) {
  PlanPhoto r;
  r.path = row.text(PATH);
  r.filename = row.text(FILENAME);
  r.date = nonempty_text_at(row, TAKEN_AT);
  r.event_start = nonempty_text_at(row, EVENT_START);
  if (!r.date) r.date = r.event_start;
  r.quality = row.optional_real(QUALITY);
  const bool best_unset =
      row.is_null(IS_BEST) || (row.is_number(IS_BEST) && row.real(IS_BEST) == 0);
  r.duplicate = !row.is_null(DUPLICATE_GROUP) && best_unset;
  r.lat = row.optional_real(GPS_LAT);
  r.lon = row.optional_real(GPS_LON);
  if (row.is_integer(EVENT_ID)) r.event_id = row.integer(EVENT_ID);
  r.event_name = row.text(EVENT_NAME);
  r.event_category = row.text(EVENT_CATEGORY);
  r.event_size = row.is_number(EVENT_SIZE) ? row.value(EVENT_SIZE) : Json(nullptr);
  r.content_identifier = nonempty_text_at(row, CONTENT_IDENTIFIER);
  return r;
}

// Rows are taken one at a time: a large catalogue never sits in memory twice.
std::vector<PlanPhoto> read_photos(Connection& c) {
  std::vector<PlanPhoto> photos;
  std::unordered_map<std::int64_t, std::size_t> by_id;
  photos.reserve(static_cast<std::size_t>(c.integer_of("SELECT COUNT(*) FROM photos")));
  c.for_each_row(
      "SELECT p.id, p.path, p.filename, p.taken_at, p.quality_score, p.duplicate_group, "
      "p.is_best_in_group, "
      "p.gps_lat, p.gps_lon, e.name AS event_name, e.category AS event_category, e.id AS event_id, "
      "e.photo_count AS event_size, e.start_date AS event_start, p.content_identifier "
      // Every row is read, so one pass over the table and a sort beat walking the
      // date index with a table look-up per row.
      "FROM photos p NOT INDEXED LEFT JOIN events e ON p.event_id = e.id ORDER BY p.taken_at ASC, "
      "p.id ASC",
      {}, [&](const RowView& row) {
        by_id.emplace(row.integer(ID), photos.size());
        photos.push_back(to_record(row));
      });
  c.for_each_row(
      // A person the user hid is nobody the plan files photos under.
      "SELECT f.photo_id, pe.name FROM faces f JOIN people pe ON pe.id = f.person_id "
      "WHERE f.person_id IS NOT NULL AND pe.hidden = 0 AND EXISTS (SELECT 1 FROM face_embeddings e "
      "WHERE "
      "e.face_id = f.id) ORDER BY f.id",
      {}, [&](const RowView& face) {
        if (!face.is_integer(0)) return;
        auto it = by_id.find(face.integer(0));
        if (it == by_id.end()) return;
        // A person row without a name still stands for someone.
        photos[it->second].people.emplace_back(face.is_null(1) ? std::string_view("Unknown")
                                                               : face.text(1));
      });
  return photos;
}

}  // namespace

Task<std::vector<PlanPhoto>> read_plan_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) { return read_photos(c); });
}

}  // namespace nimbrel
