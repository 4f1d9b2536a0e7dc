#include "database/events_store.h"

#include <algorithm>
#include <utility>

namespace nimbrel {
namespace {

void replace_events_on(Connection& c, const std::vector<NewEvent>& events) {
  c.execute("DELETE FROM events");
  forget_event_edits_on(c);
  std::vector<std::pair<std::int64_t, std::int64_t>> assignment;  // photo id, event id
  for (const NewEvent& e : events) {
    c.execute(
        "INSERT INTO events (name, category, start_date, end_date, photo_count, thumbnail_path) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {e.name, e.category, json_or_null(e.start_date), json_or_null(e.end_date), e.photo_count,
         json_or_null(e.thumbnail_path)});
    const std::int64_t event_id = c.last_insert_rowid();
    for (const std::int64_t photo_id : e.photo_ids) assignment.emplace_back(photo_id, event_id);
    // The kept edits are remembered for the new ids, so the next regrouping keeps them too.
    if (e.named_by_user) remember_event_name_on(c, event_id, e.name);
    for (const std::int64_t photo_id : e.moved_by_hand)
      remember_photo_move_on(c, photo_id, event_id);
  }
  // Photos are written in id order, a chunk of pairs per statement: the rows are then
  // visited in file order, which on a large catalogue is several times faster than
  // one statement per photo or per event. The pairs are integers, so they can go into
  // the statement text as they are.
  std::sort(assignment.begin(), assignment.end());
  constexpr std::size_t CHUNK = 1000;
  for (std::size_t from = 0; from < assignment.size(); from += CHUNK) {
    std::string sql = "UPDATE photos SET event_id = v.column2 FROM (VALUES ";
    for (std::size_t k = from; k < std::min(from + CHUNK, assignment.size()); ++k) {
      if (k > from) sql += ',';
      sql += '(' + std::to_string(assignment[k].first) + ',' +
             std::to_string(assignment[k].second) + ')';
    }
    sql += ") AS v WHERE photos.id = v.column1";
    c.execute(sql);
  }
  // Every other photo loses its event: one catalogued or moved by the user since the
  // photos were read still points at an event that no longer exists. Done after the
  // assignment, so that each row is rewritten at most once.
  c.execute("UPDATE photos SET event_id = NULL WHERE event_id NOT IN (SELECT id FROM events)");
}

}  // namespace

Task<std::vector<GroupingPhoto>> read_grouping_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::vector<GroupingPhoto> photos;
    c.for_each_row(
        "SELECT id, path, taken_at, gps_lat, gps_lon, clip_labels, utc_offset_minutes FROM photos "
        "ORDER BY taken_at, id",
        {}, [&photos](const RowView& row) {
          photos.push_back({.id = row.integer(0),
                            .path = std::string(row.text(1)),
                            .taken_at = row.optional_text(2),
                            .gps_lat = row.optional_real(3),
                            .gps_lon = row.optional_real(4),
                            .clip_labels = row.optional_text(5),
                            .utc_offset_minutes = row.optional_integer(6)});
        });
    return photos;
  });
}

Task<> replace_events(Catalogue& catalogue, const EventsFromEdits& make_events,
                      const OutcomeOfCount& outcome_of) {
  co_await catalogue.run_write([&make_events, &outcome_of](Connection& c) {
    const std::vector<NewEvent> events = make_events(read_event_edits(c));
    replace_events_on(c, events);
    if (!outcome_of) return;
    c.execute(
        "INSERT OR REPLACE INTO grouping_outcome (id, summary, finished_at, finished_unix_us) "
        "VALUES (1, ?, ?, ?)",
        {outcome_of(events.size()), local_iso_now(), unix_micros_now()});
  });
}

void add_grouping_outcome_table(Connection& c) {
  c.execute_script(R"SQL(
CREATE TABLE IF NOT EXISTS grouping_outcome (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    summary TEXT NOT NULL,
    finished_at TEXT NOT NULL,
    finished_unix_us INTEGER NOT NULL
);
)SQL");
}

Task<std::optional<GroupingOutcome>> read_grouping_outcome(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::optional<GroupingOutcome> out;
    c.for_each_row(
        "SELECT summary, finished_at, finished_unix_us FROM grouping_outcome", {},
        [&out](const RowView& row) {
          out = GroupingOutcome{std::string(row.text(0)), std::string(row.text(1)), row.integer(2)};
        });
    return out;
  });
}

Task<Rows> list_event_summaries(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.query(
        "SELECT id, name, category, photo_count, start_date FROM events ORDER BY start_date");
  });
}

Task<bool> events_out_of_date(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.integer_of(
               "SELECT EXISTS (SELECT 1 FROM photos WHERE event_id IS NULL) OR "
               "EXISTS (SELECT 1 FROM photos WHERE processed_at > "
               "(SELECT MAX(created_at) FROM events))") != 0;
  });
}

}  // namespace nimbrel
