#include "organizer/photo_dates.h"

namespace nimbrel {
namespace {

// Reads exactly `n` ASCII digits at `pos`, advancing it.
bool digits(std::string_view s, std::size_t& pos, int n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// HH[:MM[:SS[.fraction]]] then an optional Z or +HH[:MM] / -HH[:MM], to the end.
bool time_rest(std::string_view s, std::size_t pos) {
  int hh, mm, ss;
  if (!digits(s, pos, 2, hh) || hh > 23) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, mm) || mm > 59) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, ss) || ss > 59) return false;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
      }
    }
  }
  if (pos == s.size()) return true;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  ++pos;
  int oh, om = 0;
  if (!digits(s, pos, 2, oh) || oh > 23) return false;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size() && !digits(s, pos, 2, om)) return false;
  return pos == s.size() && om <= 59;
}

}  // namespace

std::optional<CalendarDate> read_calendar_date(std::string_view text) {
  std::size_t pos = 0;
  CalendarDate d{};
  if (!digits(text, pos, 4, d.year) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  if (!digits(text, pos, 2, d.month) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  if (!digits(text, pos, 2, d.day)) return std::nullopt;
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month)) {
    return std::nullopt;
  }
  if (pos == text.size()) return d;
  if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
  if (!time_rest(text, pos + 1)) return std::nullopt;
  return d;
}

}  // namespace nimbrel
