/*
 * Turns a date and a photo's scene scores into a holiday key. Both public queries fetch the table
 * for the date's year, built on the first request by merging fixed and computed dates, and test
 * its entries in order through the same date check. Scores are read just for an entry whose dates
 * fit, so malformed ones go unnoticed on other days. A key in the table needs a row in both
 * per-key arrays, since a missing row throws.
 */
#include "event_engine/holidays.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace nimbrel {

const std::array<HolidayEntry, 7> FIXED_HOLIDAYS = {{
    {{10, 31}, "halloween"},
    {{12, 24}, "christmas"},
    {{12, 25}, "christmas"},
    {{12, 26}, "christmas"},
    {{12, 31}, "new_year"},
    {{1, 1}, "new_year"},
    {{2, 14}, "valentine"},
}};

// The test is >=, so a minimum of 0.0 is met even by a missing score, which reads as 0.0.
const std::array<std::pair<std::string_view, double>, 8> HOLIDAY_CLIP_MIN = {{
    {"halloween", 0.03},
    {"christmas", 0.03},
    {"new_year", 0.0},
    {"valentine", 0.02},
    {"easter", 0.02},
    {"mothers_day", 0.0},
    {"fathers_day", 0.0},
    {"thanksgiving", 0.02},
}};

// Christmas at 1 widens its three fixed dates to 23-27 December; the two new_year dates together
// cover 30 December to 2 January.
const std::array<std::pair<std::string_view, int>, 8> HOLIDAY_TOLERANCE = {{
    {"halloween", 0},
    {"christmas", 1},
    {"new_year", 1},
    {"valentine", 0},
    {"easter", 1},
    {"mothers_day", 0},
    {"fathers_day", 0},
    {"thanksgiving", 1},
}};

namespace {

// One table per year met, built on first use and never dropped: a catalogue spans a
// few dozen years at most. Loop thread only, hence no lock.
std::unordered_map<int, HolidayTable> holiday_cache;

template <class Table>
auto lookup(const Table& table, std::string_view key) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == key; });
  if (it == table.end()) throw std::logic_error("no holiday rule for key " + std::string(key));
  return it->second;
}

// The returned reference stays valid while other years are added, because unordered_map does not
// move its elements on a rehash and nothing is erased.
const HolidayTable& holiday_table(int year) {
  auto it = holiday_cache.find(year);
  if (it == holiday_cache.end()) it = holiday_cache.emplace(year, build_holiday_table(year)).first;
  return it->second;
}

// Whether the photo's month and day lie within the entry's tolerance of the entry's
// date, the date being formed in the photo's own year.
bool matches(const HolidayEntry& entry, const DateTime& dt) {
  const int tolerance = lookup(HOLIDAY_TOLERANCE, entry.key);
  // Working in day numbers lets a shift cross month and year ends: 1 January 2024 less one day is
  // 31 December 2023, which still fits a photo of 31 December 2024, as the year is not compared.
  const std::int64_t base = days_from_civil(dt.year, entry.date.month, entry.date.day);
  for (int shift = -tolerance; shift <= tolerance; ++shift) {
    const DateTime shifted = civil_from_days(base + shift);
    // A shift from 1 January of MIN_YEAR leaves the calendar; 31 December is still matched by its
    // own entry.
    if (shifted.year < MIN_YEAR || shifted.year > MAX_YEAR) continue;
    if (shifted.month == dt.month && shifted.day == dt.day) return true;
  }
  return false;
}

double score_of(const Json& clip_labels, std::string_view key) {
  if (!clip_labels.is_object()) {
    throw std::invalid_argument("scene scores are not a JSON object but " +
                                std::string(clip_labels.type_name()));
  }
  const auto it = clip_labels.find(std::string(key));
  if (it == clip_labels.end()) return 0.0;
  if (!it->is_number()) {
    throw std::invalid_argument("scene score for \"" + std::string(key) +
                                "\" is not a number but " + std::string(it->type_name()));
  }
  return it->get<double>();
}

}  // namespace

// For 2024: a = 10, b = 20, c = 24, h = 4, l = 5, m = 0, so n = 123; 123 / 31 = 3 and 123 mod 31 +
// 1 = 31 give 31 March.
MonthDay get_easter_date(int year) {
  // Floor division and non-negative remainder, so that the formula holds for any year.
  auto div = [](long long a, long long b) {
    // C++ division truncates towards zero, so one is taken off when there is a remainder and the
    // signs differ: -1 by 4 gives -1, with remainder 3.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
  };
  auto mod = [&](long long a, long long b) { return a - b * div(a, b); };
  const long long a = mod(year, 19), b = div(year, 100), c = mod(year, 100);
  const long long d = div(b, 4), e = mod(b, 4), f = div(b + 8, 25), g = div(b - f + 1, 3);
  const long long h = mod(19 * a + b - d - g + 15, 30);
  const long long i = div(c, 4), k = mod(c, 4);
  const long long l = mod(32 + 2 * e + 2 * i - h - k, 7);
  const long long m = div(a + 11 * h + 22 * l, 451);
  const long long n = h + l - 7 * m + 114;
  return {static_cast<int>(div(n, 31)), static_cast<int>(mod(n, 31) + 1)};
}

DateTime get_nth_weekday(int year, int month, int weekday_wanted, int n) {
  if (!is_valid_date(year, month, 1)) {
    throw std::out_of_range("no such month: " + std::to_string(year) + "-" + std::to_string(month));
  }
  // The second % keeps the offset in 0..6, since C++ remainders can be negative: Thursday (3) in a
  // month starting on Sunday (6) gives -3, then 4.
  const int offset = ((weekday_wanted - weekday(year, month, 1)) % 7 + 7) % 7;
  DateTime result = civil_from_days(days_from_civil(year, month, 1) + offset + 7LL * (n - 1));
  if (result.year < MIN_YEAR || result.year > MAX_YEAR) {
    throw std::out_of_range("date out of range in year " + std::to_string(year));
  }
  return result;
}

HolidayTable get_variable_holidays(int year) {
  HolidayTable table;
  const MonthDay easter = get_easter_date(year);
  if (is_valid_date(year, easter.month, easter.day)) table.push_back({easter, "easter"});
  // Weekdays count from Monday as 0, so {11, 3, 4} is the fourth Thursday of November.
  const struct {
    int month, weekday, n;
    std::string_view key;
  } rules[] = {{5, 6, 2, "mothers_day"}, {6, 6, 3, "fathers_day"}, {11, 3, 4, "thanksgiving"}};
  for (const auto& rule : rules) {
    try {
      const DateTime day = get_nth_weekday(year, rule.month, rule.weekday, rule.n);
      table.push_back({{day.month, day.day}, rule.key});
    } catch (const std::out_of_range&) {
      // A year outside the calendar: this holiday simply has no date that year.
    }
  }
  return table;
}

HolidayTable build_holiday_table(int year) {
  HolidayTable table(FIXED_HOLIDAYS.begin(), FIXED_HOLIDAYS.end());
  for (const HolidayEntry& variable : get_variable_holidays(year)) {
    const auto same_date = std::find_if(
        table.begin(), table.end(), [&](const HolidayEntry& e) { return e.date == variable.date; });
    if (same_date != table.end()) {
      same_date->key = variable.key;
    } else {
      table.push_back(variable);
    }
  }
  return table;
}

// A photo of 27 December with a christmas score of 0.05 misses the entries of the 24th and 25th,
// fits the 26th by its one-day tolerance, and passes as 0.05 >= 0.03.
std::optional<std::string> detect_holiday(const DateTime& dt, const Json& clip_labels) {
  for (const HolidayEntry& entry : holiday_table(dt.year)) {
    if (!matches(entry, dt)) continue;
    // A failed score test does not end the walk: the next entry of the same holiday
    // (Christmas has three) is tried, and fails the same way.
    if (score_of(clip_labels, entry.key) >= lookup(HOLIDAY_CLIP_MIN, entry.key))
      return std::string(entry.key);
  }
  return std::nullopt;
}

// Must keep using the same table and date check as detect_holiday: a false here promises that
// detect_holiday would return nothing without reading the scores.
bool in_holiday_window(const DateTime& dt) {
  const HolidayTable& table = holiday_table(dt.year);
  return std::any_of(table.begin(), table.end(),
                     [&](const HolidayEntry& e) { return matches(e, dt); });
}

}  // namespace nimbrel
