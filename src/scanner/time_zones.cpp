#include "scanner/time_zones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef NIMBREL_DEPS_DIR
#define NIMBREL_DEPS_DIR ".deps"
#endif

namespace nimbrel {

namespace {

constexpr std::int64_t DAY = 86400;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

// --- The zone of a position -------------------------------------------------------

ZoneMap::ZoneMap(const std::filesystem::path& tz_js) {
  const std::string js = read_file(tz_js);
  // The data file is one JavaScript function holding two literals: the packed tree
  // (a string of characters '#'..'Z') and the list of zone names it points into.
  const std::string tree_start = "var X=\"";
  const auto at = js.find(tree_start);
  if (at == std::string::npos) throw std::runtime_error("no zone tree in " + tz_js.string());
  const auto tree_end = js.find('"', at + tree_start.size());
  if (tree_end == std::string::npos) throw std::runtime_error("unterminated zone tree");
  tree_ = js.substr(at + tree_start.size(), tree_end - at - tree_start.size());
  if (tree_.size() < 96 * 24 ||
      !std::all_of(tree_.begin(), tree_.end(), [](char c) { return c >= '#' && c <= 'Z'; }))
    throw std::runtime_error("zone tree of an unexpected shape in " + tz_js.string());
  const auto names_at = js.find("T=[", tree_end);
  const auto names_end = js.find(']', names_at);
  if (names_at == std::string::npos || names_end == std::string::npos)
    throw std::runtime_error("no zone names in " + tz_js.string());
  for (auto pos = js.find('"', names_at); pos < names_end; pos = js.find('"', pos)) {
    const auto close = js.find('"', pos + 1);
    if (close == std::string::npos || close > names_end)
      throw std::runtime_error("unterminated zone name");
    zones_.push_back(js.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  if (zones_.empty()) throw std::runtime_error("no zone names in " + tz_js.string());
}

std::optional<std::string> ZoneMap::zone_at(double lat, double lon) const {
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return std::nullopt;
  if (lat >= 90) return "Etc/GMT";
  // The tree divides the globe into 48 x 24 cells and each cell into quarters, level
  // by level, until a leaf names a zone. A node is two characters in base 56; values
  // at or past (3136 - zones) are leaves. The arithmetic follows the package's own
  // lookup, constants included, so that borders fall where its authors put them.
  const auto zones = static_cast<std::int64_t>(zones_.size());
  auto node = [this](std::int64_t k) -> std::optional<std::int64_t> {
    if (k < 0 || k + 1 >= static_cast<std::int64_t>(tree_.size())) return std::nullopt;
    return 56 * static_cast<std::int64_t>(tree_[k]) + static_cast<std::int64_t>(tree_[k + 1]) -
           1995;
  };
  double x = 48 * (180 + lon) / 360.00000000000006;
  double y = 24 * (90 - lat) / 180.00000000000003;
  auto col = static_cast<std::int64_t>(x);
  auto row = static_cast<std::int64_t>(y);
  std::optional<std::int64_t> k = node(96 * row + 2 * col);
  std::int64_t level = -1;
  while (k && *k + zones < 3136) {
    level = level + *k + 1;
    y = std::fmod(2 * (y - static_cast<double>(row)), 2.0);
    row = static_cast<std::int64_t>(y);
    x = std::fmod(2 * (x - static_cast<double>(col)), 2.0);
    col = static_cast<std::int64_t>(x);
    k = node(8 * level + 4 * row + 2 * col + 2304);
  }
  if (!k) return std::nullopt;
  const std::int64_t index = *k + zones - 3136;
  if (index < 0 || index >= zones) return std::nullopt;
  return zones_[static_cast<std::size_t>(index)];
}

// --- A zone's rules -----------------------------------------------------------------

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3": standard offset, and, when the
// zone keeps summer time, its offset and the two changes of each year.
struct ZoneRules::PosixRule {
  struct Change {
    char kind = 'M';  // 'M' month.week.weekday, 'J' day 1-365 without 29 Feb, 'D' day 0-365
    int month = 0, week = 0, weekday = 0, day = 0;
    std::int64_t time = 2 * 3600;  // local time of day, may be negative or past 24 h
  };
  int std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int dst_offset = 0;
  Change start, end;

  // The change's local moment in `year`, in seconds since 1970 as if it were UTC.
  static std::int64_t local_moment(const Change& c, int year) {
    std::int64_t days = 0;
    if (c.kind == 'J') {
      days = days_from_civil(year, 1, 1) + c.day - 1 + (is_leap_year(year) && c.day >= 60 ? 1 : 0);
    } else if (c.kind == 'D') {
      days = days_from_civil(year, 1, 1) + c.day;
    } else {
      // weekday() counts from Monday; the rule's weekdays count from Sunday.
      const int first = (weekday(year, c.month, 1) + 1) % 7;
      int day = 1 + (c.weekday - first + 7) % 7 + 7 * (c.week - 1);
      while (day > days_in_month(year, c.month)) day -= 7;
      days = days_from_civil(year, c.month, day);
    }
    return days * DAY + c.time;
  }

  int offset_at_utc(std::int64_t utc) const {
    if (!has_dst) return std_offset;
    const int year = civil_from_days(floor_div(utc + std_offset, DAY)).year;
    // Summer time starts at a moment of standard time and ends at one of summer time.
    const std::int64_t on = local_moment(start, year) - std_offset;
    const std::int64_t off = local_moment(end, year) - dst_offset;
    const bool summer = on < off ? (utc >= on && utc < off) : !(utc >= off && utc < on);
    return summer ? dst_offset : std_offset;
  }
};

namespace {

class PosixReader {
 public:
  explicit PosixReader(std::string_view s) : s_(s) {}

  ZoneRules::PosixRule read() {
    ZoneRules::PosixRule rule;
    name();
    rule.std_offset = -static_cast<int>(duration());
    if (done()) return rule;
    name();
    rule.has_dst = true;
    rule.dst_offset = rule.std_offset + 3600;
    if (!done() && s_[pos_] != ',') rule.dst_offset = -static_cast<int>(duration());
    if (done()) {
      // POSIX's default: the United States' rules.
      rule.start = {'M', 3, 2, 0, 0, 2 * 3600};
      rule.end = {'M', 11, 1, 0, 0, 2 * 3600};
      return rule;
    }
    expect(',');
    rule.start = change();
    expect(',');
    rule.end = change();
    if (!done()) fail();
    return rule;
  }

 private:
  bool done() const { return pos_ >= s_.size(); }
  [[noreturn]] void fail() const {
    throw std::runtime_error("unreadable zone rule: " + std::string(s_));
  }
  void expect(char c) {
    if (done() || s_[pos_] != c) fail();
    ++pos_;
  }
  void name() {
    if (!done() && s_[pos_] == '<') {
      const auto close = s_.find('>', pos_);
      if (close == std::string_view::npos) fail();
      pos_ = close + 1;
      return;
    }
    const std::size_t from = pos_;
    while (!done() &&
           ((s_[pos_] >= 'A' && s_[pos_] <= 'Z') || (s_[pos_] >= 'a' && s_[pos_] <= 'z')))
      ++pos_;
    if (pos_ - from < 3) fail();
  }
  int number() {
    if (done() || !is_digit(s_[pos_])) fail();
    int n = 0;
    while (!done() && is_digit(s_[pos_]) && n < 10000) n = n * 10 + (s_[pos_++] - '0');
    return n;
  }
  // [+-]hh[:mm[:ss]] in seconds, as written (POSIX counts west as positive).
  std::int64_t duration() {
    int sign = 1;
    if (!done() && (s_[pos_] == '+' || s_[pos_] == '-')) sign = s_[pos_++] == '-' ? -1 : 1;
    std::int64_t seconds = std::int64_t{number()} * 3600;
    if (!done() && s_[pos_] == ':') {
      ++pos_;
      seconds += number() * 60;
      if (!done() && s_[pos_] == ':') {
        ++pos_;
        seconds += number();
      }
    }
    return sign * seconds;
  }
  ZoneRules::PosixRule::Change change() {
    ZoneRules::PosixRule::Change c;
    if (!done() && s_[pos_] == 'M') {
      ++pos_;
      c.month = number();
      expect('.');
      c.week = number();
      expect('.');
      c.weekday = number();
      if (c.month < 1 || c.month > 12 || c.week < 1 || c.week > 5 || c.weekday > 6) fail();
    } else if (!done() && s_[pos_] == 'J') {
      ++pos_;
      c.kind = 'J';
      c.day = number();
      if (c.day < 1 || c.day > 365) fail();
    } else {
      c.kind = 'D';
      c.day = number();
      if (c.day > 365) fail();
    }
    if (!done() && s_[pos_] == '/') {
      ++pos_;
      c.time = duration();
    }
    return c;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::int64_t read_be(const std::string& data, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > data.size()) throw std::runtime_error("short TZif");
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

struct TzifCounts {
  std::int64_t isut, isstd, leap, time, type, chars;
};

TzifCounts read_counts(const std::string& data, std::size_t at) {
  if (data.compare(at, 4, "TZif") != 0) throw std::runtime_error("not a TZif file");
  TzifCounts n{};
  std::int64_t* fields[] = {&n.isut, &n.isstd, &n.leap, &n.time, &n.type, &n.chars};
  for (int i = 0; i < 6; ++i) {
    *fields[i] = read_be(data, at + 20 + 4 * i, 4);
    if (*fields[i] < 0 || *fields[i] > 1'000'000) throw std::runtime_error("bad TZif counts");
  }
  if (n.type < 1) throw std::runtime_error("TZif without time types");
  return n;
}

}  // namespace

ZoneRules::ZoneRules(const std::filesystem::path& tzif) {
  const std::string data = read_file(tzif);
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0 || data[4] < '2')
    throw std::runtime_error("not a TZif file of version 2 or later: " + tzif.string());
  // The first block (32-bit times) is skipped; the second holds the same with 64-bit times.
  const TzifCounts v1 = read_counts(data, 0);
  const std::size_t second =
      44 + v1.time * 5 + v1.type * 6 + v1.chars + v1.leap * 8 + v1.isstd + v1.isut;
  const TzifCounts n = read_counts(data, second);
  std::size_t at = second + 44;
  std::vector<std::int64_t> times(n.time);
  for (auto& t : times) t = read_be(data, (at += 8) - 8, 8);
  std::vector<int> type_of(n.time);
  for (auto& t : type_of) {
    t = static_cast<int>(read_be(data, at++, 1) & 0xFF);
    if (t >= n.type) throw std::runtime_error("TZif transition to no type");
  }
  std::vector<int> offsets(n.type);
  for (auto& o : offsets) {
    o = static_cast<int>(read_be(data, at, 4));
    at += 6;
  }
  at += n.chars + n.leap * 12 + n.isstd + n.isut;
  transitions_ = std::move(times);
  offset_after_.reserve(type_of.size());
  for (const int t : type_of) offset_after_.push_back(offsets[t]);
  offset_before_ = offsets[0];
  // The footer, "\n<rule>\n", says how the zone goes on after the table.
  if (at < data.size() && data[at] == '\n') {
    const auto close = data.find('\n', at + 1);
    if (close != std::string::npos && close > at + 1)
      rule_ = std::make_shared<PosixRule>(
          PosixReader(std::string_view(data).substr(at + 1, close - at - 1)).read());
  }
}

int ZoneRules::offset_at_utc(std::int64_t utc) const {
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  if (after == transitions_.end() && rule_) return rule_->offset_at_utc(utc);
  if (after == transitions_.begin()) return offset_before_;
  return offset_after_[static_cast<std::size_t>(after - transitions_.begin() - 1)];
}

int ZoneRules::offset_for_local(std::int64_t local) const {
  // The offsets in force around that day, in time order; the first that maps the
  // wall-clock time back onto itself is the one.
  const int candidates[] = {offset_at_utc(local - DAY), offset_at_utc(local),
                            offset_at_utc(local + DAY)};
  for (const int offset : candidates) {
    if (offset_at_utc(local - offset) == offset) return offset;
  }
  return candidates[0];
}

// --- Process-wide data ---------------------------------------------------------------

std::filesystem::path zone_map_file() {
  return std::filesystem::path(NIMBREL_DEPS_DIR) / "tz-lookup" / "tz.js";
}

std::filesystem::path zoneinfo_dir() { return "/usr/share/zoneinfo"; }

namespace {

// Loaded at the first lookup; a load that fails leaves null for good.
const ZoneMap* zone_map() {
  static const std::unique_ptr<const ZoneMap> instance = []() -> std::unique_ptr<const ZoneMap> {
    try {
      return std::make_unique<const ZoneMap>(zone_map_file());
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return instance.get();
}

// A zone name as tzdata spells them; anything else (a path, "..") names no file of ours.
bool plausible_zone_name(const std::string& zone) {
  if (zone.empty() || zone.size() > 64 || zone.front() == '/' ||
      zone.find("..") != std::string::npos)
    return false;
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '/' ||
           c == '_' || c == '-' || c == '+';
  });
}

std::shared_ptr<const ZoneRules> rules_of(const std::string& zone) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ZoneRules>> cache;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(zone);
  if (it != cache.end()) return it->second;
  std::shared_ptr<const ZoneRules> rules;
  if (plausible_zone_name(zone)) {
    try {
      rules = std::make_shared<const ZoneRules>(zoneinfo_dir() / zone);
    } catch (const std::exception&) {
      // An unknown zone or a damaged file: no offset from this zone.
    }
  }
  return cache.emplace(zone, std::move(rules)).first->second;
}

}  // namespace

std::optional<std::string> time_zone_at(double lat, double lon) {
  const ZoneMap* map = zone_map();
  if (!map) return std::nullopt;
  return map->zone_at(lat, lon);
}

std::optional<int> zone_offset_minutes(const std::string& zone, const DateTime& local) {
  const auto rules = rules_of(zone);
  if (!rules) return std::nullopt;
  const std::int64_t seconds = days_from_civil(local.year, local.month, local.day) * DAY +
                               local.hour * 3600 + local.minute * 60 + local.second;
  const int offset = rules->offset_for_local(seconds);
  // Offsets of whole minutes only: the local mean times of the 1800s are no camera's.
  return static_cast<int>(floor_div(offset, 60));
}

std::optional<int> utc_offset_minutes_at(const std::string& zone, std::int64_t utc_seconds) {
  const auto rules = rules_of(zone);
  if (!rules) return std::nullopt;
  return static_cast<int>(floor_div(rules->offset_at_utc(utc_seconds), 60));
}

std::string local_time_text(std::int64_t utc_seconds, int offset_minutes) {
  const std::int64_t seconds = utc_seconds + std::int64_t{offset_minutes} * 60;
  const std::int64_t days = floor_div(seconds, DAY);
  DateTime dt = civil_from_days(days);
  const std::int64_t rest = seconds - days * DAY;
  dt.hour = static_cast<int>(rest / 3600);
  dt.minute = static_cast<int>(rest % 3600 / 60);
  dt.second = static_cast<int>(rest % 60);
  return format_datetime(dt, "%Y-%m-%dT%H:%M:%S");
}

std::optional<int> gps_utc_offset(const std::optional<std::string>& taken_at,
                                  std::optional<double> lat, std::optional<double> lon) {
  // A coordinate of exactly 0.0 is an empty GPS block, not a place.
  if (!taken_at || !lat || !lon || *lat == 0.0 || *lon == 0.0) return std::nullopt;
  const auto local = parse_iso_datetime(*taken_at);
  if (!local) return std::nullopt;
  const auto zone = time_zone_at(*lat, *lon);
  if (!zone) return std::nullopt;
  return zone_offset_minutes(*zone, *local);
}

void add_position_offset(PhotoExif& exif) {
  if (exif.utc_offset_minutes) return;
  exif.utc_offset_minutes = gps_utc_offset(exif.taken_at, exif.gps_lat, exif.gps_lon);
  if (exif.utc_offset_minutes) exif.utc_offset_source = "gps";
}

}  // namespace nimbrel
