/*
 * Fills in a missing capture time, and a missing position, from the JSON beside a photo. The
 * candidate names are tried in order, and the first regular file found is read under a size cap,
 * parsed into a TakeoutFacts, then merged into the caller's PhotoExif. Failures while reading or
 * parsing travel as exceptions to one handler, which logs them and leaves the record untouched.
 * The position is merged before the time, because the time zone lookup depends on it.
 */
#include "scanner/takeout_sidecar.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/datetime.h"
#include "common/json.h"
#include "common/json_text.h"
#include "scanner/time_zones.h"

namespace nimbrel {

namespace {

constexpr std::string_view SUPPLEMENTAL = ".supplemental-metadata";
constexpr std::string_view JSON_SUFFIX = ".json";
// Takeout's files are a kilobyte or two; anything far larger is no sidecar of its.
constexpr std::int64_t MAX_SIDECAR_BYTES = std::int64_t{1} << 20;
constexpr std::int64_t DAY_SECONDS = 86400;

// Keeps 51 - 5 = 46 leading bytes and puts ".json" back. A 30-byte photo name therefore yields the
// name followed by ".supplemental-me.json".
std::string cut_to_limit(std::string full) {
  if (full.size() <= TAKEOUT_NAME_LIMIT) return full;
  return full.substr(0, TAKEOUT_NAME_LIMIT - JSON_SUFFIX.size()) + std::string(JSON_SUFFIX);
}

std::optional<std::int64_t> seconds_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double seconds = value.get<double>();
    // The bounds keep the cast to an integer defined, and the negated test also turns away NaN.
    if (!(seconds > -1e15 && seconds < 1e15)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole string: "1600000000" passes, while "1600000000s" or a leading
  // space does not.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return seconds;
}

// Latitude and longitude of one of the sidecar's geo blocks; nothing for an absent or
// malformed block, or for 0, 0.
std::optional<std::pair<double, double>> position_of(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const auto lat = it->find("latitude");
  const auto lon = it->find("longitude");
  if (lat == it->end() || lon == it->end() || !lat->is_number() || !lon->is_number())
    return std::nullopt;
  const double la = lat->get<double>(), lo = lon->get<double>();
  if (la == 0.0 && lo == 0.0) return std::nullopt;
  if (!(la >= -90.0 && la <= 90.0 && lo >= -180.0 && lo <= 180.0)) return std::nullopt;
  return std::pair{la, lo};
}

bool has_position(const PhotoExif& exif) {
  return exif.gps_lat && exif.gps_lon && !(*exif.gps_lat == 0.0 && *exif.gps_lon == 0.0);
}

// The buffer holds one byte more than the limit, so an oversized file is detected without reading
// all of it. A shorter file sets eofbit and failbit, which is normal here; only badbit counts as a
// read error.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot be opened");
  std::string text(static_cast<std::size_t>(MAX_SIDECAR_BYTES) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw std::invalid_argument("cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (static_cast<std::int64_t>(text.size()) > MAX_SIDECAR_BYTES)
    throw std::invalid_argument("larger than a Takeout sidecar can be");
  return text;
}

// The first of the sidecar names that is a regular file beside the photo.
std::optional<std::filesystem::path> sidecar_of(const std::string& path) {
  const std::filesystem::path photo(path);
  for (const auto& name : takeout_json_names(photo.filename().string())) {
    const std::filesystem::path candidate = photo.parent_path() / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

void log_ignored(const std::filesystem::path& sidecar, const std::string& reason) {
  const std::string line =
      "[Scanner] Takeout JSON " + sidecar.filename().string() + " ignored: " + reason + "\n";
  // The line is built first and written in one call, so lines from several worker threads do not
  // mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<std::string> takeout_json_names(const std::string& name) {
  std::vector<std::string> names = {
      cut_to_limit(name + std::string(SUPPLEMENTAL) + std::string(JSON_SUFFIX)),
      cut_to_limit(name + std::string(JSON_SUFFIX))};
  // For a photo name of 46 bytes or more both styles cut to the same text, and one lookup is
  // enough.
  if (names[0] == names[1]) names.pop_back();
  return names;
}

TakeoutFacts parse_takeout_json(std::string_view text) {
  const Json doc = json_parse(text, {.max_depth = 32, .max_memory = 0});
  if (!doc.is_object()) throw std::invalid_argument("not a JSON object");
  const auto taken = doc.find("photoTakenTime");
  if (taken == doc.end() || !taken->is_object() || !taken->contains("timestamp"))
    throw std::invalid_argument("no photoTakenTime.timestamp");
  const auto seconds = seconds_of(taken->at("timestamp"));
  // Takeout writes 0 for a time it does not know; years outside 1..9999 are no dates.
  const std::int64_t earliest = days_from_civil(MIN_YEAR, 1, 1) * DAY_SECONDS + DAY_SECONDS;
  // Both limits lie a day inside the calendar's range, so adding a zone's offset later cannot push
  // the local date out of it.
  const std::int64_t latest = days_from_civil(MAX_YEAR, 12, 31) * DAY_SECONDS - DAY_SECONDS;
  if (!seconds || *seconds == 0 || *seconds < earliest || *seconds > latest)
    throw std::invalid_argument("photoTakenTime.timestamp is not a time");
  TakeoutFacts facts;
  facts.taken_utc = *seconds;
  auto position = position_of(doc, "geoData");
  if (!position) position = position_of(doc, "geoDataExif");
  if (position) {
    facts.gps_lat = position->first;
    facts.gps_lon = position->second;
  }
  return facts;
}

void take_takeout_time(const std::string& path, PhotoExif& exif) {
  if (exif.taken_at) return;
  const auto sidecar = sidecar_of(path);
  if (!sidecar) return;
  TakeoutFacts facts;
  try {
    // Parsing finishes before exif is touched, so a throw leaves no half-merged record.
    facts = parse_takeout_json(read_text(*sidecar));
  } catch (const std::exception& e) {
    log_ignored(*sidecar, e.what());
    return;
  }
  // The two coordinates are set together, so testing the latitude covers both.
  if (!has_position(exif) && facts.gps_lat) {
    exif.gps_lat = facts.gps_lat;
    exif.gps_lon = facts.gps_lon;
  }
  std::optional<int> offset;
  if (has_position(exif)) {
    if (const auto zone = time_zone_at(*exif.gps_lat, *exif.gps_lon))
      offset = utc_offset_minutes_at(*zone, facts.taken_utc);
  }
  // With 1600000000 and an offset of 120 this gives 2020-09-13T14:26:40; without a zone it gives
  // 12:26:40.
  exif.taken_at = local_time_text(facts.taken_utc, offset.value_or(0));
  exif.utc_offset_minutes = offset.value_or(0);
  // Tests whether an offset was found, not its value: a known zone at offset 0 is still "takeout".
  exif.utc_offset_source = offset ? "takeout" : "takeout_utc";
}

}  // namespace nimbrel
