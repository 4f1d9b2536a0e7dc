// The holiday calendar: decides whether a photo's date, together with its scene
// scores, marks a holiday.
//
// A year's holiday table is the seven fixed dates followed by that year's four
// variable ones (Easter, Mother's Day, Father's Day, Thanksgiving): eleven entries
// whose windows never overlap. A date matches an entry when it lies within the
// entry's tolerance in days (windows wrap across the turn of the year, since only
// month and day are compared), and the entry counts only when the photo's scene score
// under the holiday key reaches the key's minimum. Keys without a scene score
// (valentine, mothers_day, fathers_day, thanksgiving) read as 0.0, so Mother's and
// Father's Day come from the date alone while Valentine's Day and Thanksgiving are
// never detected.
//
// Threads: detect_holiday and in_holiday_window fill a process-wide per-year cache
// without a lock; call them from the loop thread only. The other functions are pure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "common/json.h"

namespace nimbrel {

struct MonthDay {
  int month;
  int day;
  friend bool operator==(const MonthDay&, const MonthDay&) = default;
};

struct HolidayEntry {
  MonthDay date;
  std::string_view key;
  friend bool operator==(const HolidayEntry&, const HolidayEntry&) = default;
};

using HolidayTable = std::vector<HolidayEntry>;

extern const std::array<HolidayEntry, 7> FIXED_HOLIDAYS;

// Lowest scene score under a holiday key that still counts, per key.
extern const std::array<std::pair<std::string_view, double>, 8> HOLIDAY_CLIP_MIN;
// Whole days a photo may lie before or after a holiday's date, per key.
extern const std::array<std::pair<std::string_view, int>, 8> HOLIDAY_TOLERANCE;

// Gregorian Easter Sunday (anonymous algorithm of Meeus/Jones/Butcher).
MonthDay get_easter_date(int year);

// The n-th `weekday` (0 = Monday ... 6 = Sunday) of a month, at midnight; n counts
// from 1. Not clamped to the month. Throws std::out_of_range outside the calendar.
DateTime get_nth_weekday(int year, int month, int weekday, int n);

// easter, mothers_day, fathers_day, thanksgiving of `year`, in that order; an entry
// that falls outside the calendar's years is left out.
HolidayTable get_variable_holidays(int year);

// The year's full table: fixed entries, then variable ones (a variable date equal to a
// fixed one would take over that entry's key in place).
HolidayTable build_holiday_table(int year);

// The holiday key that `dt` (its date only) and `clip_labels` (a JSON object from
// scene key to score; an empty object when the photo has none) mark, or nothing.
// Throws std::invalid_argument when a date window matches and the scores are not an
// object, or the score under the key is not a number. Loop thread only.
std::optional<std::string> detect_holiday(const DateTime& dt, const Json& clip_labels);

// Whether `dt` falls in any holiday's date window, whatever the scores: the dates on
// which detect_holiday needs the scores at all. Loop thread only.
bool in_holiday_window(const DateTime& dt);

}  // namespace nimbrel
