// ISO-8601 date-times: the one parser of the system, the calendar arithmetic built on
// it, and the few text forms we write.
//
// Photo times are stored as YYYY-MM-DDTHH:MM:SS without a zone, as the camera
// recorded them. The parser also reads what other tools put into a catalogue:
//   dates      2023-07-15, 20230715 (a bare date means midnight)
//   separator  'T', 't' or a blank between date and time
//   times      HH, HH:MM, HH:MM:SS, or basic HHMM, HHMMSS; seconds may carry a
//              fraction after '.' or ',' (digits beyond microseconds are dropped)
//   zones      Z, +HH, +HH:MM, +HH:MM:SS[.ffffff], basic +HHMM[SS]; magnitude < 24 h
// Years run 1 to 9999. Anything else (week dates, 24:00, leap seconds, trailing
// text) does not parse.
//
// A time with a zone and one without name instants on different scales, so their
// difference is undefined (seconds_between gives nothing) rather than guessed.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr int MIN_YEAR = 1;
inline constexpr int MAX_YEAR = 9999;

struct DateTime {
  int year = MIN_YEAR;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset from UTC in microseconds; empty for a naive (zone-less) time.
  std::optional<std::int64_t> utc_offset_us;

  bool has_zone() const { return utc_offset_us.has_value(); }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The date-time that `text` names, or nothing when it is not one of the forms above.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// later - earlier in seconds; nothing when exactly one of the two carries a zone.
// Zoned times are compared as instants, so 12:00+02:00 and 10:00Z are 0 apart.
std::optional<double> seconds_between(const DateTime& later, const DateTime& earlier);

// Writes `dt` following a strftime-like pattern. Directives: %Y (year, four digits),
// %m, %d, %H, %M, %S (two digits each) and %%; other text is copied. An unknown
// directive is a programming error and throws std::invalid_argument.
std::string format_datetime(const DateTime& dt, std::string_view pattern);

// --- Proleptic Gregorian calendar arithmetic (no range limits) ---

bool is_leap_year(int year);
int days_in_month(int year, int month);
// True for a real calendar date within MIN_YEAR..MAX_YEAR.
bool is_valid_date(int year, int month, int day);
// Days since 1970-01-01 (negative before it).
std::int64_t days_from_civil(int year, int month, int day);
// The date `days` after 1970-01-01, at midnight, without a zone.
DateTime civil_from_days(std::int64_t days);
// 0 = Monday ... 6 = Sunday.
int weekday(int year, int month, int day);

}  // namespace nimbrel
