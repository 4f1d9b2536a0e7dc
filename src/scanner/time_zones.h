// A photo's offset from UTC: from the camera's own offset tags, or else from the time
// zone at its GPS position and that zone's rules on its date.
//
// The zone of a position comes from the boundary data of @photostructure/tz-lookup
// (scripts/setup unpacks it into .deps/tz-lookup; only its data is read, by our own
// walk of its tree). A zone's rules come from the system's compiled tzdata
// (/usr/share/zoneinfo, TZif files): the transition table, and past its end the
// POSIX rule the file closes with.
//
// Data is read at first use and kept for the life of the process. Every function is
// safe from any thread (the scan reads photos on the worker pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.h"
#include "database/photo_records.h"

namespace nimbrel {

// The tz-lookup boundary tree of one data file. Construction reads and checks it and
// throws std::runtime_error when it is missing or not in the expected shape.
class ZoneMap {
 public:
  explicit ZoneMap(const std::filesystem::path& tz_js);
  // The IANA zone name at a position ("Europe/Zagreb"; "Etc/GMT-2" and the like at
  // sea); nothing for coordinates outside the globe.
  std::optional<std::string> zone_at(double lat, double lon) const;

 private:
  std::string tree_;
  std::vector<std::string> zones_;
};

// One zone's rules as compiled into a TZif file.
class ZoneRules {
 public:
  // Throws std::runtime_error for a file that is not TZif version 2 or later.
  explicit ZoneRules(const std::filesystem::path& tzif);
  // Seconds east of UTC in force at a UTC instant (seconds since 1970).
  int offset_at_utc(std::int64_t utc) const;
  // Seconds east of UTC for a local wall-clock time (seconds since 1970 as if it were
  // UTC). A time that occurs twice (clocks set back) takes the first, the summer time;
  // a time that never occurs (clocks set forward) takes the offset before the change,
  // as a clock not yet set forward would show.
  int offset_for_local(std::int64_t local) const;

  struct PosixRule;  // the closing rule, for times past the table

 private:
  std::vector<std::int64_t> transitions_;
  std::vector<int> offset_after_;  // offset from each transition on
  int offset_before_ = 0;          // before the first transition
  std::shared_ptr<const PosixRule> rule_;
};

// The zone at a position with the shipped data; nothing when the data is missing.
std::optional<std::string> time_zone_at(double lat, double lon);

// The offset in minutes of a local date-time in a named zone, by the system's tzdata;
// nothing for an unknown zone name or an unreadable zone file.
std::optional<int> zone_offset_minutes(const std::string& zone, const DateTime& local);

// The offset in minutes in force in a named zone at a UTC instant (seconds since 1970);
// nothing for an unknown zone name or an unreadable zone file.
std::optional<int> utc_offset_minutes_at(const std::string& zone, std::int64_t utc_seconds);

// The wall-clock time, YYYY-MM-DDTHH:MM:SS, `offset_minutes` east of UTC at a UTC
// instant (seconds since 1970).
std::string local_time_text(std::int64_t utc_seconds, int offset_minutes);

// The offset in minutes of a photo's local `taken_at` in the zone at its position;
// nothing without a readable time, without a position (a coordinate of exactly 0.0
// counts as none), or without zone data for the place.
std::optional<int> gps_utc_offset(const std::optional<std::string>& taken_at,
                                  std::optional<double> lat, std::optional<double> lon);

// Where the zone data is looked for.
std::filesystem::path zone_map_file();
std::filesystem::path zoneinfo_dir();

// Where the file recorded no offset of its own, the zone at its position on that date
// (source "gps"); left unknown when there is no position or no zone there.
void add_position_offset(PhotoExif& exif);

}  // namespace nimbrel
