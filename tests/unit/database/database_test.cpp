// The catalogue against a real SQLite file: schema, the record operations and the
// transaction-per-connection discipline.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/test_server.h"
#include "common/json_text.h"
#include "database/catalogue.h"
#include "database/faces_store.h"
#include "database/library_store.h"
#include "database/people_edits.h"
#include "database/scan_failures.h"
#include "database/schema.h"
#include "unit/database/counted_rows.h"

namespace nimbrel {
namespace {

using testing::TempDir;

// The schema version a catalogue has just before the step of this summary.
int step_number(const std::string& summary) {
  const auto& steps = migrations();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].summary == summary) return static_cast<int>(i);
  }
  throw std::logic_error("no migration step " + summary);
}

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : catalogue_(dir_.path() / "nimbrel.db", sqlite_pool_) { catalogue_.init_db(); }
  ~CatalogueTest() override { sqlite_pool_.join(); }

  // Runs one coroutine of the catalogue on a loop of the test's own and returns its result.
  template <class T>
  T await(Task<T> task) {
    asio::io_context loop;
    auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
    loop.run();
    return future.get();
  }

  Rows query(const std::string& sql) {
    return catalogue_.run_blocking([&sql](Connection& c) { return c.query(sql); });
  }

  static ScannedPhoto record(const std::string& path) {
    return {.path = path,
            .filename = std::filesystem::path(path).filename().string(),
            .file_size = 1234,
            .width = 640,
            .height = 480,
            .file_hash = "d41d8cd98f00b204e9800998ecf8427e",
            .perceptual_hash = "8f373714acfcf4d0",
            .exif = {.taken_at = "2023-07-14T10:00:00",
                     .gps_lat = 43.85,
                     .gps_lon = {},
                     .camera_make = "Canon",
                     .camera_model = {},
                     .utc_offset_minutes = {},
                     .utc_offset_source = {}},
            .media_kind = "photo",
            .duration_seconds = {},
            .content_identifier = {}};
  }

  TempDir dir_;
  asio::thread_pool sqlite_pool_{2};
  Catalogue catalogue_;
};

TEST_F(CatalogueTest, SchemaIsCreatedOnceAndKeptAsDeclared) {
  const auto objects =
      query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> names;
  for (const auto& o : objects)
    names.push_back(o["type"].get<std::string>() + ":" + o["name"].get<std::string>());
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "table:photos", "table:faces", "table:people", "table:events", "table:scan_sessions",
          "index:idx_photos_event", "index:idx_photos_taken_at", "index:idx_photos_phash",
          "index:idx_faces_photo", "index:idx_faces_person", "index:idx_photos_processed",
          // The user's edits that rebuilds carry over.
          "table:user_event_names", "table:user_photo_moves", "table:user_keep_choices",
          // The files each scan could not read, with the reasons.
          "table:scan_failures", "index:idx_scan_failures_session",
          // The index that keeps the count of duplicate groups cheap.
          "index:idx_photos_duplicate",
          // The user's corrections of the people, and their undo log.
          "table:face_rejections", "index:idx_face_rejections_person", "table:people_undo",
          // The home that trips are measured from.
          "table:home_place",
          // Each face's embedding, apart from the face rows that edits rewrite, and the
          // index that the count of faces reads.
          "table:face_embeddings", "index:idx_face_embeddings_face",
          // The status's counts and the triggers that keep them.
          "table:status_counts", "trigger:status_counts_photo_added",
          "trigger:status_counts_photo_removed", "trigger:status_counts_photo_analysed",
          "trigger:status_counts_photo_regrouped", "trigger:status_counts_face_added",
          "trigger:status_counts_face_removed", "trigger:status_counts_face_changed",
          "trigger:status_counts_embedding_added", "trigger:status_counts_embedding_removed",
          "trigger:status_counts_person_added", "trigger:status_counts_person_removed",
          "trigger:status_counts_event_added", "trigger:status_counts_event_removed",
          "index:idx_faces_person_photo", "table:grouping_outcome"}));

  const auto face_columns = query("SELECT name FROM pragma_table_info('faces')");
  std::vector<std::string> face_names;
  for (const auto& c : face_columns) face_names.push_back(c["name"].get<std::string>());
  EXPECT_EQ(face_names, (std::vector<std::string>{"id", "photo_id", "person_id", "bbox_x", "bbox_y",
                                                  "bbox_w", "bbox_h", "confidence", "pinned"}));

  const auto columns = query("PRAGMA table_info(photos)");
  ASSERT_EQ(columns.size(), 28u);
  EXPECT_EQ(columns[23]["name"], "utc_offset_minutes");
  EXPECT_EQ(columns[24]["name"], "utc_offset_source");
  EXPECT_EQ(columns[25]["name"], "media_kind");
  EXPECT_EQ(columns[25]["dflt_value"], "'photo'");
  EXPECT_EQ(columns[26]["name"], "duration_seconds");
  EXPECT_EQ(columns[27]["name"], "content_identifier");
  EXPECT_EQ(columns[13]["name"], "clip_embedding");
  EXPECT_EQ(columns[13]["type"], "BLOB");
  EXPECT_EQ(columns[20]["dflt_value"], "0");
  EXPECT_EQ(columns[21]["dflt_value"], "datetime('now')");

  // A second start changes nothing and raises nothing.
  await(catalogue_.insert_photo(record("/p/a.jpg")));
  const auto before = query("SELECT * FROM photos");
  EXPECT_NO_THROW(catalogue_.init_db());
  EXPECT_EQ(query("SELECT * FROM photos"), before);
}

TEST_F(CatalogueTest, ScanFailuresAreCountedWholeListedInOrderAndKeptPerSession) {
  const ScanFailure a{"/p/a.jpg", "not a recognised image format"};
  const ScanFailure b{"/p/b.png", "truncated"};
  const ScanFailure c{"/p/sub/c.tif", "Permission denied"};
  for (const auto* f : {&a, &b, &c}) await(record_scan_failure(catalogue_, 1, *f));
  await(record_scan_failure(catalogue_, 2, b));

  const ScanFailures first = await(read_scan_failures(catalogue_, 1, 2));
  EXPECT_EQ(first.count, 3);
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.files[0].path, a.path);
  EXPECT_EQ(first.files[0].reason, a.reason);
  EXPECT_EQ(first.files[1].path, b.path);

  // Forgetting one session's list leaves the other's.
  await(forget_scan_failures(catalogue_, 1));
  EXPECT_EQ(await(read_scan_failures(catalogue_, 1, 10)).count, 0);
  EXPECT_EQ(await(read_scan_failures(catalogue_, 2, 10)).files[0].reason, "truncated");
}

TEST_F(CatalogueTest, ACatalogueFromBeforeTheOffsetColumnsGetsThemAndKeepsItsPhotos) {
  await(catalogue_.insert_photo(record("/p/old.jpg")));
  catalogue_.run_blocking([](Connection& c) {
    c.execute("ALTER TABLE photos DROP COLUMN utc_offset_minutes");
    c.execute("ALTER TABLE photos DROP COLUMN utc_offset_source");
    c.execute("DROP TABLE home_place");
    // A file of the version before the offsets.
    c.execute_script("PRAGMA user_version = " +
                     std::to_string(step_number("the photos' UTC offsets and the home of trips")));
  });
  const auto before = query("SELECT * FROM photos");
  catalogue_.init_db();
  catalogue_.init_db();
  const auto after = query("SELECT * FROM photos");
  ASSERT_EQ(after.size(), 1u);
  for (const auto& [key, value] : before[0].items()) EXPECT_EQ(after[0][key], value) << key;
  EXPECT_TRUE(after[0]["utc_offset_minutes"].is_null());
  EXPECT_TRUE(after[0]["utc_offset_source"].is_null());

  // New photos carry their offset and its source.
  ScannedPhoto zoned = record("/p/new.jpg");
  zoned.exif.utc_offset_minutes = -240;
  zoned.exif.utc_offset_source = "gps";
  await(catalogue_.insert_photo(zoned));
  EXPECT_EQ(json_dumps(query("SELECT utc_offset_minutes, utc_offset_source FROM photos WHERE "
                             "path = '/p/new.jpg'")[0]),
            R"({"utc_offset_minutes": -240, "utc_offset_source": "gps"})");
}

TEST_F(CatalogueTest, ACatalogueFromBeforeVideosReadsAsPhotosAndTakesVideos) {
  await(catalogue_.insert_photo(record("/p/old.jpg")));
  catalogue_.run_blocking([](Connection& c) {
    c.execute("ALTER TABLE photos DROP COLUMN media_kind");
    c.execute("ALTER TABLE photos DROP COLUMN duration_seconds");
    c.execute_script("PRAGMA user_version = " +
                     std::to_string(step_number("videos beside the photos: each row's kind and a "
                                                "video's length")));
  });
  catalogue_.init_db();
  ScannedPhoto video = record("/p/clip.mp4");
  video.media_kind = "video";
  video.perceptual_hash.clear();
  video.duration_seconds = 2.5;
  await(catalogue_.insert_photo(video));
  EXPECT_EQ(json_dumps(query("SELECT filename, media_kind, duration_seconds, perceptual_hash "
                             "FROM photos ORDER BY id")),
            R"([{"filename": "old.jpg", "media_kind": "photo", "duration_seconds": null, )"
            R"("perceptual_hash": "8f373714acfcf4d0"}, {"filename": "clip.mp4", "media_kind": )"
            R"("video", "duration_seconds": 2.5, "perceptual_hash": null}])");
}

TEST_F(CatalogueTest, ACatalogueFromBeforeLivePhotoIdentifiersTakesThem) {
  await(catalogue_.insert_photo(record("/p/old.jpg")));
  catalogue_.run_blocking([](Connection& c) {
    c.execute("ALTER TABLE photos DROP COLUMN content_identifier");
    c.execute_script(
        "PRAGMA user_version = " +
        std::to_string(step_number("the identifier that ties a Live Photo's still to its video")));
  });
  catalogue_.init_db();
  ScannedPhoto still = record("/p/IMG_1.HEIC");
  still.content_identifier = "5A1B2C3D-0000-4000-8000-00000000ABCD";
  await(catalogue_.insert_photo(still));
  EXPECT_EQ(json_dumps(query("SELECT filename, content_identifier FROM photos ORDER BY id")),
            R"([{"filename": "old.jpg", "content_identifier": null}, {"filename": "IMG_1.HEIC", )"
            R"("content_identifier": "5A1B2C3D-0000-4000-8000-00000000ABCD"}])");
}

TEST_F(CatalogueTest, InsertPhotoIsIdempotentByPath) {
  const auto first = await(catalogue_.insert_photo(record("/p/a b\xc4\x8d.jpg")));
  EXPECT_EQ(first, 1);
  const auto row_before = query("SELECT * FROM photos");
  // Each value lands in its own column; a fact not found is stored as null.
  EXPECT_EQ(json_dumps(query("SELECT path, filename, file_size, width, height, file_hash, "
                             "perceptual_hash, taken_at, gps_lat, gps_lon, camera_make, "
                             "camera_model FROM photos")[0]),
            "{\"path\": \"/p/a b\\u010d.jpg\", \"filename\": \"a b\\u010d.jpg\", "
            "\"file_size\": 1234, \"width\": 640, \"height\": 480, "
            "\"file_hash\": \"d41d8cd98f00b204e9800998ecf8427e\", "
            "\"perceptual_hash\": \"8f373714acfcf4d0\", \"taken_at\": \"2023-07-14T10:00:00\", "
            "\"gps_lat\": 43.85, \"gps_lon\": null, \"camera_make\": \"Canon\", "
            "\"camera_model\": null}");
  ScannedPhoto changed = record("/p/a b\xc4\x8d.jpg");
  changed.file_size = 9;
  EXPECT_EQ(await(catalogue_.insert_photo(changed)), 0);
  EXPECT_EQ(query("SELECT * FROM photos"), row_before);
  EXPECT_EQ(row_before[0]["is_best_in_group"], 0);
  EXPECT_TRUE(row_before[0]["processed_at"].is_null());
}

TEST_F(CatalogueTest, AnalysisStampsEvenEmptyResultsAndUnprocessedOrder) {
  for (int i = 0; i < 100; ++i)
    await(catalogue_.insert_photo(record("/p/" + std::to_string(i) + ".jpg")));
  auto pending = await(catalogue_.get_unprocessed_photos());
  ASSERT_EQ(pending.size(), 64u);
  EXPECT_EQ(pending.front().id, 1);
  EXPECT_EQ(pending.front().path, "/p/0.jpg");
  EXPECT_EQ(pending.back().id, 64);
  EXPECT_TRUE(await(catalogue_.get_unprocessed_photos(0)).empty());
  EXPECT_EQ(await(catalogue_.get_unprocessed_photos(-1)).size(), 100u);

  await(catalogue_.update_photo_ai(1, std::nullopt));
  const PhotoAnalysis full{.clip_embedding = "[]",
                           .clip_labels = "{\"beach\": 0.5}",
                           .blur_score = 12.25,
                           .brightness = 0.5,
                           .quality_score = 42.5};
  await(catalogue_.update_photo_ai(2, full));
  await(catalogue_.update_photo_ai(999, full));  // no row: nothing happens

  const auto rows = query(
      "SELECT clip_embedding, typeof(clip_embedding) AS t, clip_labels, blur_score, brightness, "
      "quality_score, processed_at IS NOT NULL AS stamped FROM photos WHERE id <= 2 ORDER BY id");
  EXPECT_EQ(json_dumps(rows[0]),
            R"({"clip_embedding": null, "t": "null", "clip_labels": null, "blur_score": null, )"
            R"("brightness": null, "quality_score": null, "stamped": 1})");
  // JSON texts are stored as text, even in BLOB columns.
  EXPECT_EQ(json_dumps(rows[1]),
            R"({"clip_embedding": "[]", "t": "text", "clip_labels": "{\"beach\": 0.5}", )"
            R"("blur_score": 12.25, "brightness": 0.5, "quality_score": 42.5, "stamped": 1})");
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM photos WHERE clip_embedding = '[]'")[0]["n"], 1);
  EXPECT_EQ(await(catalogue_.get_unprocessed_photos(1))[0].id, 3);
}

TEST_F(CatalogueTest, SessionsKeepTheirTextAndUpdateOnlyGivenFields) {
  const auto id = await(catalogue_.create_session("  /photos/ "));
  Json s = await(catalogue_.get_session(id));
  EXPECT_EQ(s["folder_path"], "  /photos/ ");
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["processed"], 0);
  EXPECT_TRUE(await(catalogue_.get_session(id + 1)).is_null());

  await(catalogue_.update_session(id, SessionUpdate{}));
  EXPECT_EQ(await(catalogue_.get_session(id)), s);
  await(catalogue_.update_session(
      id, {.status = "done", .total_files = {}, .scanned = 10, .finished_at = {}}));
  Json after = await(catalogue_.get_session(id));
  s["status"] = "done";
  s["scanned"] = 10;
  EXPECT_EQ(after, s);

  // Values are bound, never part of the statement.
  await(catalogue_.update_session(
      id, {.status = "x', folder_path = 'y", .total_files = 3, .scanned = {}, .finished_at = "t"}));
  after = await(catalogue_.get_session(id));
  EXPECT_EQ(after["status"], "x', folder_path = 'y");
  EXPECT_EQ(after["folder_path"], "  /photos/ ");
  EXPECT_EQ(after["total_files"], 3);
  EXPECT_EQ(after["scanned"], 10);
  EXPECT_EQ(after["finished_at"], "t");
}

TEST_F(CatalogueTest, IdsAreNeverReusedAndFacesGoWithTheirPhoto) {
  catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO people (name) VALUES ('a')");
    c.execute("INSERT INTO people (name) VALUES ('b')");
  });
  catalogue_.run_blocking([](Connection& c) { c.execute("DELETE FROM people"); });
  const auto id = catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO people (name) VALUES ('c')");
    return c.last_insert_rowid();
  });
  EXPECT_EQ(id, 3);

  await(catalogue_.insert_photo(record("/p/x.jpg")));
  await(catalogue_.insert_photo(record("/p/y.jpg")));
  catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO faces (photo_id, confidence) VALUES (1, 0.9)");
    c.execute("INSERT INTO face_embeddings (face_id, embedding) VALUES (1, '[0.5]')");
    c.execute("INSERT INTO faces (photo_id, confidence) VALUES (2, 0.0)");
    c.execute("DELETE FROM photos WHERE id = 1");
  });
  EXPECT_EQ(json_dumps(query("SELECT photo_id FROM faces")), R"([{"photo_id": 2}])");
  EXPECT_EQ(json_dumps(query("SELECT * FROM face_embeddings")), "[]");
  // A face of a photo that is not catalogued is refused, and so is its whole operation.
  EXPECT_THROW(catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO people (name) VALUES ('d')");
    c.execute("INSERT INTO faces (photo_id, confidence) VALUES (7, 0.0)");
  }),
               DatabaseError);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM people")[0]["n"], 1);
  EXPECT_EQ(catalogue_.run_blocking([](Connection& c) { return count_people(c); }), 1);
}

// A long read, such as a search over every embedding, holds a transaction open; a scan
// committing meanwhile neither waits for it nor changes what it reads.
TEST_F(CatalogueTest, AnOpenReadDoesNotHoldUpACommit) {
  EXPECT_EQ(query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  await(catalogue_.insert_photo(record("/p/a.jpg")));
  Connection reader(dir_.path() / "nimbrel.db");
  reader.begin_read();
  const auto count = [](Connection& c) { return c.integer_of("SELECT COUNT(*) FROM photos"); };
  EXPECT_EQ(count(reader), 1);
  EXPECT_EQ(await(catalogue_.insert_photo(record("/p/b.jpg"))), 2);
  EXPECT_EQ(count(reader), 1);
  reader.commit();
  EXPECT_EQ(count(reader), 2);
}

TEST_F(CatalogueTest, UncommittedWritesRollBackOnFailure) {
  EXPECT_THROW(catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO people (name) VALUES ('lost')");
    throw std::runtime_error("failure after the write");
  }),
               std::runtime_error);
  EXPECT_THROW(await(catalogue_.run_write([](Connection& c) {
                 c.execute("INSERT INTO people (name) VALUES ('lost too')");
                 c.execute("INSERT INTO no_such_table VALUES (1)");
               })),
               DatabaseError);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM people")[0]["n"], 0);
}

// Statements that change the file without starting with INSERT, UPDATE or DELETE, or
// that read back what they wrote. Each is run once in a write operation that then fails,
// and once in a read operation: both must leave the one person 'a' as it was.
TEST_F(CatalogueTest, EveryWriteIsInsideItsOperationsTransaction) {
  const char* const writes[] = {
      "WITH n AS (SELECT 'b' AS name) INSERT INTO people (name) SELECT name FROM n",
      "WITH t AS (SELECT id FROM people) UPDATE people SET name = 'x' WHERE id IN (SELECT id FROM "
      "t)",
      "INSERT INTO people (name) VALUES ('b') RETURNING id",
      "REPLACE INTO people (id, name) VALUES (1, 'x')",
      "  delete from people",
  };
  catalogue_.run_blocking(
      [](Connection& c) { c.execute("INSERT INTO people (name) VALUES ('a')"); });
  const auto names = [this] { return query("SELECT group_concat(name) AS n FROM people")[0]["n"]; };
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(await(catalogue_.run_write([sql](Connection& c) {
                   c.execute(sql);
                   throw std::runtime_error("failure after the write");
                 })),
                 std::runtime_error);
    EXPECT_EQ(names(), "a");
    EXPECT_THROW(await(catalogue_.run_read([sql](Connection& c) { c.execute(sql); })),
                 DatabaseError);
    EXPECT_EQ(names(), "a");
  }
}

// Another writer (let in beside a reader, turned away at once by a writer since it does
// not wait) cannot change what an operation reads between its first statement and its last.
TEST_F(CatalogueTest, AnOperationsReadsSeeOneStateOfTheFile) {
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  const auto db_path = dir_.path() / "nimbrel.db";
  const auto other_writer = [&db_path] {
    sqlite3* raw = nullptr;
    sqlite3_open(db_path.c_str(), &raw);
    std::unique_ptr<sqlite3, Closer> db(raw);
    sqlite3_exec(db.get(), "INSERT INTO people (name) VALUES ('other')", nullptr, nullptr, nullptr);
  };
  const auto count = [](Connection& c) {
    return c.query_one("SELECT COUNT(*) AS n FROM people")["n"].get<std::int64_t>();
  };
  const auto twice = [&](Connection& c) {
    const auto before = count(c);
    other_writer();
    return std::pair(before, count(c));
  };
  const auto [read_before, read_after] = await(catalogue_.run_read(twice));
  EXPECT_EQ(read_before, read_after);
  const auto [write_before, write_after] = await(catalogue_.run_write(twice));
  EXPECT_EQ(write_before, write_after);
}

// Every row of every table, in rowid order, as text.
std::map<std::string, std::string> every_row(const std::filesystem::path& db_path) {
  asio::thread_pool pool(1);
  Catalogue reader(db_path, pool);
  std::map<std::string, std::string> tables;
  reader.run_blocking([&tables](Connection& c) {
    for (const auto& t : c.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const auto name = t["name"].get<std::string>();
      tables[name] = json_dumps(Json(c.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")));
    }
  });
  pool.join();
  return tables;
}

// The rows of `now` in the tables and columns that `then` had: what later steps add
// (new tables, new columns) is left out, so that the rows the file had can be compared.
std::map<std::string, std::string> as_it_was(const std::map<std::string, std::string>& now,
                                             const std::map<std::string, std::string>& then) {
  std::map<std::string, std::string> out;
  for (const auto& [table, rows_then] : then) {
    const auto at = now.find(table);
    if (at == now.end()) continue;
    const Json old_rows = json_parse(rows_then);
    Json rows = json_parse(at->second);
    if (!old_rows.empty()) {
      for (auto& row : rows) {
        Json kept = Json::object();
        for (const auto& [column, _] : old_rows[0].items())
          kept[column] = row.contains(column) ? row[column] : Json();
        row = std::move(kept);
      }
    }
    out[table] = json_dumps(rows);
  }
  return out;
}

// `tables` with each face's embedding put back into its faces row as the column the first
// release had: the text from face_embeddings, or "[]" for a face without one.
std::map<std::string, std::string> with_embeddings_in_faces(
    std::map<std::string, std::string> tables) {
  std::map<std::int64_t, Json> embedding_of;
  for (const Json& row : json_parse(tables.at("face_embeddings")))
    embedding_of[row["face_id"].get<std::int64_t>()] = row["embedding"];
  Json faces = json_parse(tables.at("faces"));
  for (Json& row : faces) {
    const auto at = embedding_of.find(row["id"].get<std::int64_t>());
    row["embedding"] = at == embedding_of.end() ? Json("[]") : at->second;
  }
  tables["faces"] = json_dumps(faces);
  return tables;
}

class ReleaseCatalogue : public ::testing::Test {
 protected:
  // The file an unversioned release left, built from its own dump.
  ReleaseCatalogue() {
    std::ifstream in(std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests" / "unit" / "database" /
                     "release_catalogue.sql");
    std::stringstream dump;
    dump << in.rdbuf();
    sqlite3* raw = nullptr;
    sqlite3_open(db_path_.c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    char* error = nullptr;
    if (sqlite3_exec(db.get(), dump.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "the release catalogue cannot be built: " << (error ? error : "");
      sqlite3_free(error);
    }
  }
  ~ReleaseCatalogue() override { pool_.join(); }

  TempDir dir_;
  std::filesystem::path db_path_ = dir_.path() / "nimbrel.db";
  asio::thread_pool pool_{1};
};

TEST_F(ReleaseCatalogue, IsMigratedWithEveryRowKept) {
  auto before = every_row(db_path_);
  ASSERT_EQ(before.size(), 9u);  // eight tables and AUTOINCREMENT's sequence table
  for (const auto& [table, rows] : before) EXPECT_NE(rows, "[]") << table;
  {
    Catalogue catalogue(db_path_, pool_);
    catalogue.init_db();
    const auto state = catalogue.run_blocking([](Connection& c) {
      return json_dumps(Json::array({c.integer_of("PRAGMA user_version"),
                                     c.query_one("PRAGMA journal_mode")["journal_mode"],
                                     c.query_one("PRAGMA integrity_check")["integrity_check"],
                                     Json(c.query("PRAGMA foreign_key_check"))}));
    });
    EXPECT_EQ(state, "[" + std::to_string(latest_schema_version()) + R"(, "wal", "ok", []])");
    catalogue.close();
  }
  // Only the face whose photo had been deleted is gone. Each embedding now lives beside its
  // face; put them back in the faces rows ("[]" for the placeholder, which has none) to
  // compare with the rows the file had.
  auto after = every_row(db_path_);
  const auto compared = with_embeddings_in_faces(after);
  const auto orphan = R"(, {"id": 4, "photo_id": 99, "person_id": 1, "embedding": "[0.5]", )"
                      R"("bbox_x": null, "bbox_y": null, "bbox_w": null, "bbox_h": null, )"
                      R"("confidence": 0.7}])";
  const auto at = before["faces"].find(orphan);
  ASSERT_NE(at, std::string::npos) << before["faces"];
  before["faces"].replace(at, std::string(orphan).size(), "]");
  EXPECT_EQ(as_it_was(compared, before), before);

  // A second start finds nothing to do.
  Catalogue again(db_path_, pool_);
  again.init_db();
  EXPECT_EQ(every_row(db_path_), after);
}

// The counts start from the rows the file already holds, not from nothing.
TEST_F(ReleaseCatalogue, ItsStatusCountsStartFromItsRows) {
  Catalogue catalogue(db_path_, pool_);
  catalogue.init_db();
  asio::io_context loop;
  auto kept = asio::co_spawn(loop, library_counts(catalogue), asio::use_future);
  loop.run();
  const LibraryCounts counted =
      catalogue.run_blocking([](Connection& c) { return test::counted_rows(c); });
  EXPECT_EQ(test::counts_line(kept.get()), test::counts_line(counted));
  EXPECT_GT(counted.photos, 0);
  EXPECT_GT(counted.faces, 0);
  EXPECT_GT(counted.people, 0);
  EXPECT_GT(counted.events, 0);
}

TEST_F(ReleaseCatalogue, ANewerVersionIsRefusedAndLeftAsItIs) {
  const int newer = latest_schema_version() + 1;
  {
    Catalogue catalogue(db_path_, pool_);
    catalogue.run_blocking([newer](Connection& c) {
      c.execute_script("PRAGMA user_version = " + std::to_string(newer));
    });
  }
  const auto before = every_row(db_path_);
  Catalogue catalogue(db_path_, pool_);
  try {
    catalogue.init_db();
    ADD_FAILURE() << "a catalogue of a newer version was opened";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("newer Nimbrel"), std::string::npos) << e.what();
  }
  EXPECT_EQ(every_row(db_path_), before);
  EXPECT_EQ(catalogue.run_blocking([](Connection& c) { return schema_version(c); }), newer);
}

// A catalogue of the version before the faces' embeddings moved to a table of their own,
// holding what the user's corrections leave: faces pinned to people and not, a placeholder,
// a refusal, a hidden person, a cover, and an edit waiting in the undo log.
class FacesWithEmbeddings : public ::testing::Test {
 protected:
  static constexpr const char* STEP = "each face's embedding in a narrow table of its own";

  FacesWithEmbeddings() {
    Connection c(db_path_);
    c.begin_write();
    const int version = step_number(STEP);
    for (int i = 0; i < version; ++i) migrations()[static_cast<std::size_t>(i)].apply(c);
    c.execute_script("PRAGMA user_version = " + std::to_string(version));
    for (int i = 1; i <= 3; ++i)
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)",
                {"/lib/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg"});
    c.execute(
        "INSERT INTO people (id, name, thumbnail_path, face_count, confirmed, hidden, "
        "cover_face_id) VALUES (1, 'Ana', '/lib/2.jpg', 3, 1, 0, NULL), "
        "(2, 'Person 2', '/lib/2.jpg', 0, 0, 0, NULL), (3, 'Stranger', '/lib/1.jpg', 1, 1, 1, "
        "NULL)");
    std::vector<double> wide;
    for (int i = 0; i < 512; ++i) wide.push_back((i % 7 - 3) / 9.0);
    const struct {
      std::int64_t photo;
      Json person;
      Json embedding;
      int pinned;
    } faces[] = {
        {1, 1, json_dumps(Json(wide)), 1},
        {2, 1, "[0.25, -0.5]", 1},
        {2, 1, "[0.1, 0.2]", 1},  // moved here from person 2 by the logged edit
        {3, nullptr, "[]", 0},    // the placeholder of a photo without faces
        {3, nullptr, "[0.3, 0.4]", 0},
        {1, 3, "[0.7, 0.1]", 1},
    };
    for (const auto& f : faces)
      c.execute(
          "INSERT INTO faces (photo_id, person_id, embedding, bbox_x, bbox_y, bbox_w, bbox_h, "
          "confidence, pinned) VALUES (?, ?, ?, 1, 2, 30, 40, ?, ?)",
          {f.photo, f.person, f.embedding, f.embedding == "[]" ? 0.0 : 0.9, f.pinned});
    // An older writer's embedding stored as a blob comes across as a blob.
    c.execute("UPDATE faces SET embedding = CAST(embedding AS BLOB) WHERE id = 5");
    c.execute("UPDATE people SET cover_face_id = 2 WHERE id = 1");
    c.execute("INSERT INTO face_rejections (face_id, person_id) VALUES (5, 1)");
    Json before_edit = Json::object();
    before_edit["people_ids"] = {1, 2};
    before_edit["people"] = Json::array();
    for (const Row& row : c.query("SELECT * FROM people WHERE id IN (1, 2) ORDER BY id"))
      before_edit["people"].push_back(row);
    before_edit["people"][0]["face_count"] = 2;
    before_edit["people"][1]["face_count"] = 1;
    before_edit["face_ids"] = {3};
    before_edit["faces"] = Json::array({Json::array({3, 2, 0})});
    before_edit["rejections"] = Json::array();
    before_edit["created"] = Json::array();
    c.execute("INSERT INTO people_undo (kind, snapshot) VALUES ('assign', ?)",
              {json_dumps(before_edit)});
    c.commit();
  }
  ~FacesWithEmbeddings() override { pool_.join(); }

  TempDir dir_;
  std::filesystem::path db_path_ = dir_.path() / "nimbrel.db";
  asio::thread_pool pool_{1};
};

TEST_F(FacesWithEmbeddings, MoveOutWithEveryFaceAsItWas) {
  const auto before = every_row(db_path_);
  {
    Catalogue catalogue(db_path_, pool_);
    catalogue.init_db();
    catalogue.run_blocking([](Connection& c) {
      EXPECT_EQ(schema_version(c), latest_schema_version());
      EXPECT_EQ(c.integer_of("SELECT COUNT(*) FROM pragma_table_info('faces') WHERE name = "
                             "'embedding'"),
                0);
      EXPECT_EQ(c.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_faces_found'"),
                0);
      EXPECT_EQ(json_dumps(c.query("SELECT face_id, typeof(embedding) AS t FROM face_embeddings "
                                   "WHERE face_id IN (3, 5) ORDER BY face_id")),
                R"([{"face_id": 3, "t": "text"}, {"face_id": 5, "t": "blob"}])");
      EXPECT_EQ(c.query_one("PRAGMA integrity_check")["integrity_check"], "ok");
      EXPECT_EQ(c.query("PRAGMA foreign_key_check"), Rows{});
    });
    catalogue.close();
  }
  // Every face keeps its id, photo, person, pin and box, every real face its embedding to
  // the byte, the placeholder stays without one; people, refusal and undo log are untouched.
  const auto after = every_row(db_path_);
  EXPECT_EQ(as_it_was(with_embeddings_in_faces(after), before), before);
  EXPECT_EQ(json_parse(after.at("face_embeddings")).size(), 5u);

  // A second start finds nothing to do.
  {
    Catalogue again(db_path_, pool_);
    again.init_db();
    again.close();
  }
  EXPECT_EQ(every_row(db_path_), after);

  // The logged edit still comes back exactly; new faces carry on the ids; a deleted photo
  // takes its faces' embeddings with it.
  Catalogue catalogue(db_path_, pool_);
  catalogue.run_blocking([](Connection& c) {
    EXPECT_EQ(undo_people_edit_on(c), "assign");
    EXPECT_EQ(json_dumps(c.query("SELECT id, person_id, pinned FROM faces WHERE id = 3")),
              R"([{"id": 3, "person_id": 2, "pinned": 0}])");
    EXPECT_EQ(json_dumps(c.query("SELECT id, face_count FROM people WHERE id IN (1, 2)")),
              R"([{"id": 1, "face_count": 2}, {"id": 2, "face_count": 1}])");
    insert_photo_faces(c, 3, {FaceRow{"[0.5, 0.5]", 1, 2, 3, 4, 0.8}});
    EXPECT_EQ(json_dumps(c.query("SELECT face_id, embedding FROM face_embeddings WHERE face_id "
                                 "> 6")),
              R"([{"face_id": 7, "embedding": "[0.5, 0.5]"}])");
    c.execute("DELETE FROM photos WHERE id = 2");
    EXPECT_EQ(c.integer_of("SELECT COUNT(*) FROM face_embeddings WHERE face_id IN (2, 3)"), 0);
  });
  catalogue.close();
}

TEST_F(FacesWithEmbeddings, AMoveThatCannotFinishLeavesTheFileAsItWas) {
  // A view of the user's own that reads the column: SQLite refuses to drop it.
  {
    Connection c(db_path_);
    c.execute("CREATE VIEW face_texts AS SELECT id, embedding FROM faces");
  }
  const auto before = every_row(db_path_);
  {
    Catalogue catalogue(db_path_, pool_);
    try {
      catalogue.init_db();
      ADD_FAILURE() << "the catalogue was migrated";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(STEP), std::string::npos) << e.what();
    }
    catalogue.close();
  }
  EXPECT_EQ(every_row(db_path_), before);
  Connection c(db_path_);
  EXPECT_EQ(schema_version(c), step_number(STEP));
  EXPECT_EQ(c.integer_of("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_faces_found'"), 1);
}

TEST(CatalogueOpen, MissingDirectoryIsAClearFailure) {
  asio::thread_pool pool(1);
  Catalogue catalogue("/nonexistent-dir/nimbrel.db", pool);
  EXPECT_THROW(catalogue.init_db(), DatabaseError);
  pool.join();
}

}  // namespace
}  // namespace nimbrel
