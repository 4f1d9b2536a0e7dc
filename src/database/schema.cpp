#include "database/schema.h"

#include <string>

#include "database/events_store.h"
#include "database/faces_store.h"
#include "database/people_edits.h"
#include "database/scan_failures.h"
#include "database/status_counts.h"
#include "database/trips_store.h"
#include "database/user_edits.h"

namespace nimbrel {

// The tables and indexes of the first release, each only where missing: a new file gets
// them all, a file of that release keeps what it has. The index on processed_at serves
// the analysis's look for unanalysed rows and the search's look for newly analysed ones.
// Files of this shape exist, so this text stays as it is; later changes are steps.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    filename TEXT NOT NULL,
    file_size INTEGER,
    width INTEGER,
    height INTEGER,
    file_hash TEXT,
    perceptual_hash TEXT,
    taken_at TEXT,
    gps_lat REAL,
    gps_lon REAL,
    camera_make TEXT,
    camera_model TEXT,
    clip_embedding BLOB,
    clip_labels TEXT,
    blur_score REAL,
    brightness REAL,
    quality_score REAL,
    event_id INTEGER,
    duplicate_group INTEGER,
    is_best_in_group INTEGER DEFAULT 0,
    scanned_at TEXT DEFAULT (datetime('now')),
    processed_at TEXT
);

CREATE TABLE IF NOT EXISTS faces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    person_id INTEGER,
    embedding BLOB NOT NULL,
    bbox_x INTEGER,
    bbox_y INTEGER,
    bbox_w INTEGER,
    bbox_h INTEGER,
    confidence REAL
);

CREATE TABLE IF NOT EXISTS people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT DEFAULT 'Unknown',
    thumbnail_path TEXT,
    face_count INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    category TEXT,
    start_date TEXT,
    end_date TEXT,
    photo_count INTEGER DEFAULT 0,
    thumbnail_path TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS scan_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_path TEXT NOT NULL,
    total_files INTEGER DEFAULT 0,
    scanned INTEGER DEFAULT 0,
    processed INTEGER DEFAULT 0,
    status TEXT DEFAULT 'pending',
    started_at TEXT DEFAULT (datetime('now')),
    finished_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_photos_event ON photos(event_id);
CREATE INDEX IF NOT EXISTS idx_photos_taken_at ON photos(taken_at);
CREATE INDEX IF NOT EXISTS idx_photos_phash ON photos(perceptual_hash);
CREATE INDEX IF NOT EXISTS idx_faces_photo ON faces(photo_id);
CREATE INDEX IF NOT EXISTS idx_faces_person ON faces(person_id);
CREATE INDEX IF NOT EXISTS idx_photos_processed ON photos(processed_at);
)SQL";

namespace {

void create_first_tables(Connection& c) {
  c.execute_script(SCHEMA);
  c.execute_script(USER_EDITS_SCHEMA);
}

// The first release ran without foreign keys, so a face could outlive its photo. Those
// faces describe no photo the library holds; with the key enforced they would be the
// only rows that break it.
void drop_faces_without_photo(Connection& c) {
  c.execute("DELETE FROM faces WHERE photo_id NOT IN (SELECT id FROM photos)");
}

void create_scan_failures(Connection& c) { c.execute_script(SCAN_FAILURES_SCHEMA); }

// These two let the status count duplicate groups and found faces without reading any
// photo row or embedding.
void create_count_indexes(Connection& c) {
  c.execute_script(R"SQL(
CREATE INDEX IF NOT EXISTS idx_photos_duplicate ON photos(duplicate_group)
    WHERE duplicate_group IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_faces_found ON faces(photo_id)
    WHERE CAST(embedding AS TEXT) != '[]';
)SQL");
}

bool photos_have_column(Connection& c, const char* column) {
  return c.integer_of("SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = ?", {column}) >
         0;
}

// Rows of earlier catalogues are all photos. Each column only where missing, as SQLite
// has no ADD COLUMN IF NOT EXISTS.
void add_media_columns(Connection& c) {
  if (!photos_have_column(c, "media_kind"))
    c.execute("ALTER TABLE photos ADD COLUMN media_kind TEXT NOT NULL DEFAULT 'photo'");
  if (!photos_have_column(c, "duration_seconds"))
    c.execute("ALTER TABLE photos ADD COLUMN duration_seconds REAL");
}

void add_content_identifier(Connection& c) {
  if (!photos_have_column(c, "content_identifier"))
    c.execute("ALTER TABLE photos ADD COLUMN content_identifier TEXT");
}

// The people facet counts each person's photos; with the photo beside the person in one
// index that is a walk over the index alone, where reading the face rows scattered
// through a large catalogue took seconds.
void add_person_photo_index(Connection& c) {
  c.execute("CREATE INDEX IF NOT EXISTS idx_faces_person_photo ON faces(person_id, photo_id)");
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps = {
      {"tables and indexes of the first release", create_first_tables},
      {"faces whose photo is gone are dropped", drop_faces_without_photo},
      {"the files a scan could not read, with the reason", create_scan_failures},
      {"indexes that let the status count groups and faces cheaply", create_count_indexes},
      {"the user's corrections of the people and their undo log", add_people_edit_tables},
      {"the photos' UTC offsets and the home of trips", add_trip_columns},
      {"videos beside the photos: each row's kind and a video's length", add_media_columns},
      {"the identifier that ties a Live Photo's still to its video", add_content_identifier},
      {"each face's embedding in a narrow table of its own", move_face_embeddings},
      {"the status's counts, kept by triggers as rows change", add_status_counts},
      {"each person's photos in one index, for the people facet", add_person_photo_index},
      {"how the last regrouping ended, whoever ran it", add_grouping_outcome_table},
  };
  return steps;
}

int latest_schema_version() { return static_cast<int>(migrations().size()); }

int schema_version(Connection& c) { return static_cast<int>(c.integer_of("PRAGMA user_version")); }

void refuse_newer_schema(Connection& c) {
  const int found = schema_version(c);
  const int latest = latest_schema_version();
  if (found > latest) {
    throw DatabaseError("the catalogue has schema version " + std::to_string(found) +
                        ", made by a newer Nimbrel; this one knows versions up to " +
                        std::to_string(latest) + " and leaves the file as it is");
  }
  if (found < 0) throw DatabaseError("the catalogue has a negative schema version");
}

void migrate(Connection& c) {
  refuse_newer_schema(c);
  const int found = schema_version(c);
  const int latest = latest_schema_version();
  const auto& steps = migrations();
  for (int version = found; version < latest; ++version) {
    try {
      steps[static_cast<std::size_t>(version)].apply(c);
    } catch (const DatabaseError& e) {
      throw DatabaseError("the catalogue could not be brought to schema version " +
                          std::to_string(version + 1) + " (" +
                          steps[static_cast<std::size_t>(version)].summary + "): " + e.what());
    }
  }
  if (found != latest) c.execute_script("PRAGMA user_version = " + std::to_string(latest));
}

}  // namespace nimbrel
