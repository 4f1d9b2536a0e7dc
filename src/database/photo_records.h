// The typed records that the scan and the analysis hand the catalogue, and that it
// hands back. Plain values without the catalogue's machinery, so that a reader of files
// (the EXIF reader, its fuzz target) can fill them without linking the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nimbrel {

// The facts a photo's EXIF block gives the catalogue; each is absent unless found.
struct PhotoExif {
  std::optional<std::string> taken_at;  // YYYY-MM-DDTHH:MM:SS, local time as recorded
  std::optional<double> gps_lat;        // degrees, south negative; present with gps_lon
  std::optional<double> gps_lon;        // degrees, west negative
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  // The offset of taken_at from UTC, and where it came from: "exif" (the camera's
  // offset tags) or "gps" (the time zone at the position, at that date). Both absent
  // when unknown; taken_at itself stays the local time either way.
  std::optional<int> utc_offset_minutes;
  std::optional<std::string> utc_offset_source;

  bool operator==(const PhotoExif&) const = default;
};

// What a scan changes in its session; only the fields present are written.
struct SessionUpdate {
  std::optional<std::string> status;  // "scanning", then "done"
  std::optional<std::int64_t> total_files;
  std::optional<std::int64_t> scanned;
  std::optional<std::string> finished_at;
};

// The five analysis columns of one photo.
struct PhotoAnalysis {
  std::string clip_embedding;  // embedding JSON text
  std::string clip_labels;     // label-score JSON text
  double blur_score = 0;
  double brightness = 0;
  double quality_score = 0;
};

// A photo awaiting analysis.
struct PendingPhoto {
  std::int64_t id = 0;
  std::string path;
};

// A photo as the scanner read it from its file: one new row of `photos`.
struct ScannedPhoto {
  std::string path;  // absolute, every symbolic link resolved; the row's unique key
  std::string filename;
  std::int64_t file_size = 0;
  int width = 0;  // as stored, the EXIF orientation not applied
  int height = 0;
  std::string file_hash;        // MD5 of the bytes, 32 lower-case hex digits
  std::string perceptual_hash;  // 16 lower-case hex digits; empty for a video
  PhotoExif exif;
  // "photo" or "video". Videos are catalogued beside photos so that events and the plan
  // take them by time and place; the analysers pass them by.
  std::string media_kind = "photo";
  std::optional<double> duration_seconds;  // a video's length
  // Apple's ContentIdentifier, shared by the still and the video of one Live Photo.
  std::optional<std::string> content_identifier;
};

}  // namespace nimbrel
