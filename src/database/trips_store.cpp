/*
 * Adds the photos' UTC offset columns and the home_place table, and reads and replaces the one
 * home stored there. The home is either a single row with id 1 or no row at all, and an empty
 * optional stands for the latter in both directions.
 */
#include "database/trips_store.h"

#include <string>

namespace nimbrel {
namespace {

// A table that does not exist lists no columns, so the answer is then false.
bool has_column(Connection& c, const std::string& table, const std::string& column) {
  bool found = false;
  c.for_each_row("SELECT name FROM pragma_table_info(?)", {table},
                 [&](const RowView& row) { found = found || row.text(0) == column; });
  return found;
}

}  // namespace

void add_trip_columns(Connection& c) {
  // SQLite has no ADD COLUMN IF NOT EXISTS; a catalogue made before these columns
  // existed gets them here, and its photos read as having no known offset.
  if (!has_column(c, "photos", "utc_offset_minutes"))
    c.execute("ALTER TABLE photos ADD COLUMN utc_offset_minutes INTEGER");
  if (!has_column(c, "photos", "utc_offset_source"))
    c.execute("ALTER TABLE photos ADD COLUMN utc_offset_source TEXT");
  // The CHECK on the primary key holds the table to one row.
  c.execute(
      "CREATE TABLE IF NOT EXISTS home_place (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "lat REAL NOT NULL, lon REAL NOT NULL, set_at TEXT DEFAULT CURRENT_TIMESTAMP)");
}

Task<std::optional<GeoPoint>> read_home_place(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::optional<GeoPoint> home;
    c.for_each_row("SELECT lat, lon FROM home_place WHERE id = 1", {}, [&](const RowView& row) {
      if (row.is_number(0) && row.is_number(1)) home = GeoPoint{row.real(0), row.real(1)};
    });
    return home;
  });
}

Task<> set_home_place(Catalogue& catalogue, std::optional<GeoPoint> home) {
  co_await catalogue.run_write([home](Connection& c) {
    // Deleting first lets one path serve both cases: an empty `home` clears the place, and a new
    // one replaces it without a clash on id 1.
    c.execute("DELETE FROM home_place");
    if (home)
      c.execute("INSERT INTO home_place (id, lat, lon) VALUES (1, ?, ?)", {home->lat, home->lon});
  });
}

}  // namespace nimbrel
