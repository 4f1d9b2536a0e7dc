#include "database/catalogue.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "database/schema.h"

namespace nimbrel {

void Catalogue::init_db() {
  auto keeper = std::make_unique<Connection>(path_);
  // Before anything of the file changes, its journal mode included.
  refuse_newer_schema(*keeper);
  keeper->use_write_ahead_log();
  keeper->begin_write();
  migrate(*keeper);
  keeper->commit();
  keeper_ = std::move(keeper);
  std::cout << "[DB] Initialized at " << path_.string() << std::endl;
}

std::int64_t insert_photo_on(Connection& c, const ScannedPhoto& photo) {
  const PhotoExif& exif = photo.exif;
  const auto changed = c.execute(
      "INSERT INTO photos (path, filename, file_size, width, height, file_hash, "
      "perceptual_hash, taken_at, gps_lat, gps_lon, camera_make, camera_model, "
      "utc_offset_minutes, utc_offset_source, media_kind, duration_seconds, content_identifier) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING",
      {photo.path, photo.filename, photo.file_size, photo.width, photo.height, photo.file_hash,
       // No hash rather than an empty one: duplicate detection reads every hash there is.
       photo.perceptual_hash.empty() ? Json() : Json(photo.perceptual_hash),
       json_or_null(exif.taken_at), json_or_null(exif.gps_lat), json_or_null(exif.gps_lon),
       json_or_null(exif.camera_make), json_or_null(exif.camera_model),
       json_or_null(exif.utc_offset_minutes), json_or_null(exif.utc_offset_source),
       photo.media_kind, json_or_null(photo.duration_seconds),
       json_or_null(photo.content_identifier)});
  return changed > 0 ? c.last_insert_rowid() : 0;
}

Task<std::int64_t> Catalogue::insert_photo(const ScannedPhoto& photo) {
  co_return co_await run_write([&photo](Connection& c) { return insert_photo_on(c, photo); });
}

Task<> Catalogue::update_photo_ai(std::int64_t photo_id,
                                  const std::optional<PhotoAnalysis>& analysis) {
  Params params;
  if (analysis) {
    params = {analysis->clip_embedding, analysis->clip_labels,   analysis->blur_score,
              analysis->brightness,     analysis->quality_score, photo_id};
  } else {
    params = {nullptr, nullptr, nullptr, nullptr, nullptr, photo_id};
  }
  co_await run_write([&params](Connection& c) {
    c.execute(
        "UPDATE photos SET clip_embedding = ?, clip_labels = ?, blur_score = ?, brightness = ?, "
        "quality_score = ?, processed_at = datetime('now') WHERE id = ?",
        params);
  });
}

Task<std::vector<PendingPhoto>> Catalogue::get_unprocessed_photos(std::int64_t limit) {
  co_return co_await run_read([limit](Connection& c) {
    std::vector<PendingPhoto> photos;
    c.for_each_row("SELECT id, path FROM photos WHERE processed_at IS NULL ORDER BY id LIMIT ?",
                   {limit}, [&photos](const RowView& row) {
                     photos.push_back({row.integer(0), std::string(row.text(1))});
                   });
    return photos;
  });
}

std::string Catalogue::busy_message(const std::filesystem::path& path, const std::string& why) {
  return "The catalogue " + path.string() + " stayed locked by another program for 20 seconds (" +
         why + "); close the other program using it, then run this step again";
}

Task<std::int64_t> Catalogue::create_session(const std::string& folder_path) {
  co_return co_await run_write([&folder_path](Connection& c) {
    c.execute("INSERT INTO scan_sessions (folder_path, status) VALUES (?, 'pending')",
              {folder_path});
    return c.last_insert_rowid();
  });
}

Task<Json> Catalogue::get_session(std::int64_t session_id) {
  co_return co_await run_read([session_id](Connection& c) {
    return c.query_one(
        "SELECT id, folder_path, total_files, scanned, processed, status, started_at, finished_at "
        "FROM scan_sessions WHERE id = ?",
        {session_id});
  });
}

Task<> Catalogue::update_session(std::int64_t session_id, const SessionUpdate& update) {
  std::string sets;
  Params params;
  auto set = [&](const char* column, const auto& value) {
    if (!value) return;
    if (!sets.empty()) sets += ", ";
    sets.append(column).append(" = ?");
    params.emplace_back(*value);
  };
  set("status", update.status);
  set("total_files", update.total_files);
  set("scanned", update.scanned);
  set("finished_at", update.finished_at);
  if (params.empty()) co_return;
  params.emplace_back(session_id);
  const std::string sql = "UPDATE scan_sessions SET " + sets + " WHERE id = ?";
  co_await run_write([&](Connection& c) { c.execute(sql, params); });
}

std::int64_t unix_micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string local_iso_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

}  // namespace nimbrel
