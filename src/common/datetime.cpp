/*
 * Reads ISO-8601 text into DateTime values, subtracts and prints them, and converts between dates
 * and day counts. Parsing passes one Cursor through read_date, read_clock and read_zone in text
 * order, and parse_iso_datetime refuses whatever is left over. Differences go through epoch_us,
 * which relies on days_from_civil to put both times on one microsecond scale. Nothing is kept
 * between calls.
 */
#include "common/datetime.h"

#include <stdexcept>

namespace nimbrel {
namespace {

constexpr std::int64_t US_PER_SECOND = 1'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// A cursor over the text being parsed; every reader consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Gives '\0' at the end so callers need no bounds test. accept must therefore not be asked for
  // '\0': it would step past the end, and the unsigned subtraction in digits would wrap.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` ASCII digits as a number.
  std::optional<int> digits(size_t n) {
    if (text_.size() - pos_ < n) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return value;
  }
  // One or more digits read as a fraction of a second, in microseconds; digits past
  // the sixth are dropped, not rounded, so a time never moves into the next second.
  std::optional<int> fraction_us() {
    int value = 0;
    size_t count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (count < 6) value = value * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up: ".25" leaves value 25 and count 2, and four more tens make
    // 250000.
    for (size_t i = count; i < 6; ++i) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool read_date(Cursor& in, DateTime& dt) {
  const auto year = in.digits(4);
  if (!year) return false;
  // The first hyphen fixes the form. With it a second is required, and without it digits(2) fails
  // on one, so 2023-0715 and 202307-15 are both refused.
  const bool extended = in.accept('-');
  const auto month = in.digits(2);
  if (!month || (extended && !in.accept('-'))) return false;
  const auto day = in.digits(2);
  if (!day || !is_valid_date(*year, *month, *day)) return false;
  dt.year = *year;
  dt.month = *month;
  dt.day = *day;
  return true;
}

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]], colons used throughout or not at all.
struct Clock {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

std::optional<Clock> read_clock(Cursor& in, bool allow_fraction) {
  Clock clock;
  const auto hour = in.digits(2);
  if (!hour) return std::nullopt;
  clock.hour = *hour;
  const bool extended = in.peek() == ':';
  // Three outcomes: true when a field was read, false when none starts here (cursor unmoved), and
  // nullopt when one starts but is malformed, as in "12:3".
  auto next_field = [&](int& field) -> std::optional<bool> {
    if (extended ? !in.accept(':') : !(in.peek() >= '0' && in.peek() <= '9')) return false;
    const auto value = in.digits(2);
    if (!value) return std::nullopt;
    field = *value;
    return true;
  };
  const auto has_minute = next_field(clock.minute);
  if (!has_minute) return std::nullopt;
  if (*has_minute) {
    const auto has_second = next_field(clock.second);
    if (!has_second) return std::nullopt;
    if (*has_second && allow_fraction && (in.accept('.') || in.accept(','))) {
      const auto us = in.fraction_us();
      if (!us) return std::nullopt;
      clock.microsecond = *us;
    }
  }
  // Zone offsets pass this check too, which keeps their magnitude below 24 hours.
  if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
  return clock;
}

// The offset's colon style is judged apart from the time's, so 12:00+0200 is accepted. "-05:30"
// gives 19,800 seconds, stored as -19,800,000,000 microseconds. After a failure the cursor may
// already be past the sign.
bool read_zone(Cursor& in, DateTime& dt) {
  if (in.accept('Z') || in.accept('z')) {
    dt.utc_offset_us = 0;
    return true;
  }
  int sign;
  if (in.accept('+')) {
    sign = 1;
  } else if (in.accept('-')) {
    sign = -1;
  } else {
    return false;
  }
  const auto clock = read_clock(in, /*allow_fraction=*/true);
  if (!clock) return false;
  const std::int64_t us =
      (clock->hour * 3600LL + clock->minute * 60LL + clock->second) * US_PER_SECOND +
      clock->microsecond;
  dt.utc_offset_us = sign * us;
  return true;
}

// Subtracting the offset turns local time into UTC. A naive time counts as offset zero, so results
// are comparable only between two zoned or two naive times; seconds_between checks that first.
std::int64_t epoch_us(const DateTime& dt) {
  const std::int64_t seconds = days_from_civil(dt.year, dt.month, dt.day) * SECONDS_PER_DAY +
                               dt.hour * 3600LL + dt.minute * 60LL + dt.second;
  return seconds * US_PER_SECOND + dt.microsecond - dt.utc_offset_us.value_or(0);
}

// The sign is not counted in the width: -5 at width 2 becomes "-05". Longer numbers are written
// whole.
void append_padded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  Cursor in(text);
  DateTime dt;
  if (!read_date(in, dt)) return std::nullopt;
  if (in.at_end()) return dt;
  if (!(in.accept('T') || in.accept('t') || in.accept(' '))) return std::nullopt;
  const auto clock = read_clock(in, /*allow_fraction=*/true);
  if (!clock) return std::nullopt;
  dt.hour = clock->hour;
  dt.minute = clock->minute;
  dt.second = clock->second;
  dt.microsecond = clock->microsecond;
  if (!in.at_end() && !read_zone(in, dt)) return std::nullopt;
  // Catches text after a complete zone, such as "12:00Zx".
  if (!in.at_end()) return std::nullopt;
  return dt;
}

std::optional<double> seconds_between(const DateTime& later, const DateTime& earlier) {
  if (later.has_zone() != earlier.has_zone()) return std::nullopt;
  // Subtracting as integers first keeps small gaps exact, even for years whose microsecond count a
  // double cannot hold exactly.
  return static_cast<double>(epoch_us(later) - epoch_us(earlier)) /
         static_cast<double>(US_PER_SECOND);
}

std::string format_datetime(const DateTime& dt, std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (++i == pattern.size()) throw std::invalid_argument("format_datetime: pattern ends in '%'");
    switch (pattern[i]) {
      case 'Y':
        append_padded(out, dt.year, 4);
        break;
      case 'm':
        append_padded(out, dt.month, 2);
        break;
      case 'd':
        append_padded(out, dt.day, 2);
        break;
      case 'H':
        append_padded(out, dt.hour, 2);
        break;
      case 'M':
        append_padded(out, dt.minute, 2);
        break;
      case 'S':
        append_padded(out, dt.second, 2);
        break;
      case '%':
        out += '%';
        break;
      default:
        throw std::invalid_argument(std::string("format_datetime: unknown directive %") +
                                    pattern[i]);
    }
  }
  return out;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

bool is_valid_date(int year, int month, int day) {
  // The month tests must precede days_in_month, so that && stops before a bad index.
  return year >= MIN_YEAR && year <= MAX_YEAR && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

// Howard Hinnant's days_from_civil / civil_from_days: exact for any year, eras of
// 400 years keep the arithmetic in small non-negative numbers.
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  // Days before month mp, where March is 0: April gives (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01. For that date
  // era is 4 and doe 135080, which sum to 719468 and give 0.
  return era * 146097 + doe - 719468;
}

DateTime civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out leap days before dividing by 365. On an era's last day, doe 146096, this is 145999 /
  // 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  DateTime dt;
  dt.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  dt.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February return to the calendar year that days_from_civil took them from.
  dt.year = static_cast<int>(yoe + era * 400 + (dt.month <= 2 ? 1 : 0));
  return dt;
}

int weekday(int year, int month, int day) {
  // 1970-01-01 was a Thursday (3).
  const std::int64_t w = (days_from_civil(year, month, day) + 3) % 7;
  // % keeps the sign of a negative count: 1969-12-28 is day -4, giving -1, which becomes 6,
  // Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

}  // namespace nimbrel
