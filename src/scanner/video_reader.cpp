/*
 * Turns one video file into a ScannedPhoto record. read_video checks that the file exists, probes
 * its tags, hashes it and resolves its path; any failure there ends in an exception rather than a
 * partial record. video_exif works from the probed tags alone and fills one PhotoExif in stages:
 * position first, then capture time, then camera, because the fallback time needs the position to
 * find a time zone. A tag that is missing or cannot be parsed leaves its field unset or passes the
 * choice to the next source.
 */
#include "scanner/video_reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/datetime.h"
#include "scanner/file_hashes.h"
#include "scanner/time_zones.h"

namespace nimbrel {

namespace {

constexpr std::int64_t DAY_SECONDS = 86400;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through
// untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One signed decimal number at the front of `text`, with at most `max_int_digits`
// before the point (more would be the DDMM or DDDMMSS forms); advances `text` past it.
std::optional<double> signed_degrees(std::string_view& text, std::size_t max_int_digits) {
  // The sign is required because it is the only thing that marks where one number ends and the
  // next begins.
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.'))
    ++end;
  const std::string_view number = text.substr(1, end - 1);
  const std::size_t point = number.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? number.size() : point;
  // With a limit of 2, "+45.8150" has two integer digits and passes, while "+4548.9" has four and
  // is refused instead of being read as 4548.9 degrees.
  if (int_digits == 0 || int_digits > max_int_digits) return std::nullopt;
  double value = 0;
  // from_chars does not accept a leading plus, so it gets the digits without their sign. The check
  // on ptr refuses text with a second point, such as "1.2.3", where parsing stops early.
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  const bool negative = text[0] == '-';
  text.remove_prefix(end);
  return negative ? -value : value;
}

// Takes the fields as they are written and ignores any offset; the caller subtracts that.
std::int64_t seconds_of(const DateTime& dt) {
  return days_from_civil(dt.year, dt.month, dt.day) * DAY_SECONDS + dt.hour * 3600 +
         dt.minute * 60 + dt.second;
}

std::optional<std::string> tag_of(const VideoFacts& facts, const std::string& key) {
  std::string value = video_tag(facts, key);
  if (value.empty()) return std::nullopt;
  return value;
}

// The first key whose text parses wins, so a malformed Apple position still lets "location" be
// tried.
void set_position(const VideoFacts& facts, PhotoExif& exif) {
  for (const char* key : {"com.apple.quicktime.location.ISO6709", "location"}) {
    const std::string text = video_tag(facts, key);
    if (text.empty()) continue;
    if (const auto position = parse_iso6709(text)) {
      exif.gps_lat = position->first;
      exif.gps_lon = position->second;
      return;
    }
  }
}

// Apple's creation date carries the offset the phone was set to when it recorded.
bool set_apple_time(const VideoFacts& facts, PhotoExif& exif) {
  // A date without a zone is refused, since its offset would be unknown; video_exif then falls
  // back to the container's time.
  const auto dt = parse_iso_datetime(video_tag(facts, "com.apple.quicktime.creationdate"));
  if (!dt || !dt->has_zone()) return false;
  exif.taken_at = format_datetime(*dt, "%Y-%m-%dT%H:%M:%S");
  // Microseconds to minutes: two hours is 7,200,000,000, which gives 120.
  exif.utc_offset_minutes = static_cast<int>(*dt->utc_offset_us / 60'000'000);
  exif.utc_offset_source = "quicktime";
  return true;
}

void set_container_time(const VideoFacts& facts, PhotoExif& exif) {
  const auto dt = parse_iso_datetime(video_tag(facts, "creation_time"));
  if (!dt) return;
  // The containers record UTC; FFmpeg writes the zone, and a bare time means the same.
  const std::int64_t utc = seconds_of(*dt) - dt->utc_offset_us.value_or(0) / 1'000'000;
  // A zero in the MP4 header (1904) or a zero Unix time means "not set", not a date.
  if (utc == days_from_civil(1904, 1, 1) * DAY_SECONDS || utc == 0) return;
  std::optional<int> offset;
  if (exif.gps_lat && exif.gps_lon && *exif.gps_lat != 0.0 && *exif.gps_lon != 0.0) {
    if (const auto zone = time_zone_at(*exif.gps_lat, *exif.gps_lon))
      offset = utc_offset_minutes_at(*zone, utc);
  }
  exif.taken_at = local_time_text(utc, offset.value_or(0));
  exif.utc_offset_minutes = offset.value_or(0);
  exif.utc_offset_source = offset ? "gps" : "utc";
}

// The identifier Apple writes into both halves of a Live Photo; nothing when absent.
std::optional<std::string> live_photo_identifier(const VideoFacts& facts) {
  std::string id = video_tag(facts, "com.apple.quicktime.content.identifier");
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

bool has_video_extension(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  // A name that only starts with a dot, such as ".mp4", has no suffix and is not a video.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string suffix = lower(filename.substr(dot));
  for (const auto ext : VIDEO_EXTENSIONS) {
    if (suffix == ext) return true;
  }
  return false;
}

std::optional<std::pair<double, double>> parse_iso6709(std::string_view text) {
  // Each call consumes what it read: "+45.8150+015.9819+120.5/" leaves "+015.9819+120.5/" for the
  // longitude. What follows the longitude is not looked at.
  const auto lat = signed_degrees(text, 2);
  if (!lat) return std::nullopt;
  const auto lon = signed_degrees(text, 3);
  if (!lon) return std::nullopt;
  if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) return std::nullopt;
  return std::pair{*lat, *lon};
}

PhotoExif video_exif(const VideoFacts& facts) {
  PhotoExif exif;
  // Must come before set_container_time, which reads the position from exif.
  set_position(facts, exif);
  if (!set_apple_time(facts, exif)) set_container_time(facts, exif);
  exif.camera_make = tag_of(facts, "com.apple.quicktime.make");
  exif.camera_model = tag_of(facts, "com.apple.quicktime.model");
  return exif;
}

ScannedPhoto read_video(const std::string& path, const std::string& filename) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
  const VideoFacts facts = probe_video(path);
  const std::string md5 = md5_file_hex(path);
  std::error_code ec;
  // The stored path is absolute with symbolic links resolved, while filename stays as the caller
  // gave it.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) throw std::runtime_error(ec.message());
  ScannedPhoto video{.path = resolved.string(),
                     .filename = filename,
                     .file_size = static_cast<std::int64_t>(st.st_size),
                     .width = facts.width,
                     .height = facts.height,
                     .file_hash = md5,
                     .perceptual_hash = {},
                     .exif = video_exif(facts),
                     .media_kind = "video",
                     .duration_seconds = {},
                     .content_identifier = live_photo_identifier(facts)};
  // A length of zero or less counts as unknown and stays unset.
  if (facts.duration_seconds > 0) video.duration_seconds = facts.duration_seconds;
  return video;
}

}  // namespace nimbrel
