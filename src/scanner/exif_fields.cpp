#include "scanner/exif_fields.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/datetime.h"
#include "common/text.h"
#include "imaging/vips_errors.h"

namespace nimbrel {

namespace {

// libexif's option (bit 1, on by default) that adds missing tags and rewrites values
// to fit the EXIF standard while a block is loaded.
constexpr auto EXIF_FIX_UP_TAGS = static_cast<ExifDataOption>(1 << 1);

// A rational's value; one over zero is no number rather than an infinity or NaN.
template <class Rational>
std::optional<double> ratio(const Rational& r) {
  if (r.denominator == 0) return std::nullopt;
  return static_cast<double>(r.numerator) / r.denominator;
}

constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr std::uint16_t TAG_DATE_TIME_DIGITIZED = 0x9004;
constexpr std::uint16_t TAG_DATE_TIME = 0x0132;
// The offsets from UTC of the three times above, "+HH:MM" (EXIF 2.31).
constexpr std::uint16_t TAG_OFFSET_TIME = 0x9010;
constexpr std::uint16_t TAG_OFFSET_TIME_ORIGINAL = 0x9011;
constexpr std::uint16_t TAG_OFFSET_TIME_DIGITIZED = 0x9012;
constexpr std::uint16_t TAG_MAKE = 0x010F;
constexpr std::uint16_t TAG_MODEL = 0x0110;
constexpr std::uint16_t GPS_LATITUDE_REF = 1;
constexpr std::uint16_t GPS_LATITUDE = 2;
constexpr std::uint16_t GPS_LONGITUDE_REF = 3;
constexpr std::uint16_t GPS_LONGITUDE = 4;

struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

double read_ieee(const unsigned char* p, std::size_t width, ExifByteOrder order) {
  unsigned char bytes[8];
  for (std::size_t i = 0; i < width; ++i) {
    // Native order is little-endian on every machine we build for.
    bytes[i] = order == EXIF_BYTE_ORDER_INTEL ? p[i] : p[width - 1 - i];
  }
  if (width == 4) {
    float f;
    std::memcpy(&f, bytes, 4);
    return f;
  }
  double d;
  std::memcpy(&d, bytes, 8);
  return d;
}

ExifValue value_of(const ExifEntry& e, ExifByteOrder order) {
  ExifValue v;
  const std::size_t unit = exif_format_get_size(e.format);
  if (e.data == nullptr || unit == 0) return v;
  const std::size_t count = std::min<std::size_t>(e.components, e.size / unit);
  const unsigned char* p = e.data;
  if (e.format == EXIF_FORMAT_ASCII) {
    std::string_view raw(reinterpret_cast<const char*>(p), count);
    raw = raw.substr(0, raw.find('\0'));
    v.is_text = true;
    v.text = is_valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw);
    return v;
  }
  for (std::size_t i = 0; i < count; ++i, p += unit) {
    switch (e.format) {
      case EXIF_FORMAT_BYTE:
      case EXIF_FORMAT_UNDEFINED:
        v.numbers.emplace_back(*p);
        break;
      case EXIF_FORMAT_SBYTE:
        v.numbers.emplace_back(static_cast<signed char>(*p));
        break;
      case EXIF_FORMAT_SHORT:
        v.numbers.emplace_back(exif_get_short(p, order));
        break;
      case EXIF_FORMAT_SSHORT:
        v.numbers.emplace_back(exif_get_sshort(p, order));
        break;
      case EXIF_FORMAT_LONG:
        v.numbers.emplace_back(exif_get_long(p, order));
        break;
      case EXIF_FORMAT_SLONG:
        v.numbers.emplace_back(exif_get_slong(p, order));
        break;
      case EXIF_FORMAT_RATIONAL:
        v.numbers.emplace_back(ratio(exif_get_rational(p, order)));
        break;
      case EXIF_FORMAT_SRATIONAL:
        v.numbers.emplace_back(ratio(exif_get_srational(p, order)));
        break;
      case EXIF_FORMAT_FLOAT:
        v.numbers.emplace_back(read_ieee(p, 4, order));
        break;
      case EXIF_FORMAT_DOUBLE:
        v.numbers.emplace_back(read_ieee(p, 8, order));
        break;
      default:
        break;
    }
  }
  return v;
}

void add_directory(ExifTable& table, const ExifContent* content, ExifByteOrder order) {
  if (content == nullptr) return;
  for (unsigned int i = 0; i < content->count; ++i) {
    const ExifEntry* e = content->entries[i];
    if (e != nullptr) table[static_cast<std::uint16_t>(e->tag)] = value_of(*e, order);
  }
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads 1..max_digits ASCII digits at `pos`; nullopt when there are none.
std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
  std::size_t n = 0;
  int value = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Where one capture-time tag ends the search: a date, or a value that is no text.
enum class DateOutcome { absent, found, unfit, not_text };

DateOutcome try_date_tag(const ExifTable& table, std::uint16_t tag, PhotoExif& fields) {
  const auto it = table.find(tag);
  if (it == table.end()) return DateOutcome::absent;
  if (!it->second.is_text) return DateOutcome::not_text;
  if (auto when = parse_exif_datetime(it->second.text)) {
    fields.taken_at = std::move(when);
    return DateOutcome::found;
  }
  return DateOutcome::unfit;
}

// false when the value is present but not text, which ends the reading.
bool read_camera_field(const ExifTable& table, std::uint16_t tag,
                       std::optional<std::string>& field) {
  const auto it = table.find(tag);
  if (it == table.end()) return true;
  if (!it->second.is_text) return false;
  std::string value = trimmed(it->second.text);
  if (!value.empty()) field = std::move(value);
  return true;
}

std::optional<double> coordinate(const ExifTable& gps, std::uint16_t value_tag,
                                 std::uint16_t ref_tag, const char* default_ref) {
  double d = 0.0, m = 0.0, s = 0.0;
  if (const auto it = gps.find(value_tag); it != gps.end()) {
    const auto& n = it->second.numbers;
    if (it->second.is_text || n.size() < 3 || !n[0] || !n[1] || !n[2]) return std::nullopt;
    d = *n[0];
    m = *n[1];
    s = *n[2];
  }
  double value = d + m / 60.0 + s / 3600.0;
  bool ref_text = true;
  std::string ref = default_ref;
  if (const auto it = gps.find(ref_tag); it != gps.end()) {
    ref_text = it->second.is_text;
    ref = it->second.text;
  }
  if (ref_text && (ref == "S" || ref == "W")) value = -value;
  return value;
}

std::optional<int> offset_tag(const ExifTable& table, std::uint16_t tag) {
  const auto it = table.find(tag);
  if (it == table.end() || !it->second.is_text) return std::nullopt;
  return parse_utc_offset(trimmed(it->second.text));
}

}  // namespace

std::optional<int> exif_utc_offset(const ExifTable& main, std::uint16_t date_tag) {
  // The offset written for the time that was read, else the capture's, else the
  // file's: a camera writes one zone for all three.
  const std::uint16_t own = date_tag == TAG_DATE_TIME_ORIGINAL    ? TAG_OFFSET_TIME_ORIGINAL
                            : date_tag == TAG_DATE_TIME_DIGITIZED ? TAG_OFFSET_TIME_DIGITIZED
                                                                  : TAG_OFFSET_TIME;
  for (const std::uint16_t tag : {own, TAG_OFFSET_TIME_ORIGINAL, TAG_OFFSET_TIME}) {
    if (auto minutes = offset_tag(main, tag)) return minutes;
  }
  return std::nullopt;
}

std::optional<int> parse_utc_offset(std::string_view text) {
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[1]) || !digit(text[2]) || !digit(text[4]) || !digit(text[5])) return std::nullopt;
  const int hours = (text[1] - '0') * 10 + (text[2] - '0');
  const int minutes = (text[4] - '0') * 10 + (text[5] - '0');
  if (minutes > 59) return std::nullopt;
  const int total = hours * 60 + minutes;
  // No zone lies further than 14 hours from UTC.
  if (total > 14 * 60) return std::nullopt;
  return text[0] == '-' ? -total : total;
}

ExifTables read_exif_tables(const void* data, std::size_t size) {
  ExifTables tables;
  if (data == nullptr || size == 0) return tables;
  // PNG keeps the bare TIFF structure; libexif wants the JPEG segment's prefix.
  std::string block(static_cast<const char*>(data), size);
  if (block.rfind("Exif", 0) != 0 &&
      (block.rfind("II*", 0) == 0 || block.rfind(std::string("MM\0*", 4), 0) == 0)) {
    block.insert(0, std::string("Exif\0\0", 6));
  }
  std::unique_ptr<ExifData, ExifDataFree> exif(exif_data_new());
  if (!exif) return tables;
  // Read what is there, as it is: no tags dropped for sitting in an unusual
  // directory, nothing added or "fixed" to satisfy the standard.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(exif.get(), EXIF_FIX_UP_TAGS);
  exif_data_load_data(exif.get(), reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<unsigned int>(std::min<std::size_t>(block.size(), 0xFFFFFFFFu)));
  const ExifByteOrder order = exif_data_get_byte_order(exif.get());
  add_directory(tables.main, exif->ifd[EXIF_IFD_0], order);
  add_directory(tables.main, exif->ifd[EXIF_IFD_EXIF], order);
  add_directory(tables.gps, exif->ifd[EXIF_IFD_GPS], order);
  return tables;
}

std::optional<std::string> parse_exif_datetime(std::string_view s) {
  std::size_t pos = 0;
  const auto year = read_number(s, pos, 4, 4);
  if (!year || !expect(s, pos, ':')) return std::nullopt;
  const auto month = read_number(s, pos, 1, 2);
  if (!month || !expect(s, pos, ':')) return std::nullopt;
  const auto day = read_number(s, pos, 1, 2);
  if (!day) return std::nullopt;
  const std::size_t gap = pos;
  while (pos < s.size() && is_space(s[pos])) ++pos;
  if (pos == gap) return std::nullopt;
  const auto hour = read_number(s, pos, 1, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = read_number(s, pos, 1, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  const auto second = read_number(s, pos, 1, 2);
  if (!second || pos != s.size()) return std::nullopt;
  if (!is_valid_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", *year, *month, *day, *hour,
                *minute, *second);
  return std::string(out);
}

PhotoExif exif_fields(const ExifTables& tables) {
  PhotoExif fields;
  if (tables.main.empty() && tables.gps.empty()) return fields;
  for (const std::uint16_t tag : {TAG_DATE_TIME_ORIGINAL, TAG_DATE_TIME_DIGITIZED, TAG_DATE_TIME}) {
    const DateOutcome outcome = try_date_tag(tables.main, tag, fields);
    if (outcome == DateOutcome::not_text) return fields;
    if (outcome == DateOutcome::found) {
      fields.utc_offset_minutes = exif_utc_offset(tables.main, tag);
      if (fields.utc_offset_minutes) fields.utc_offset_source = "exif";
      break;
    }
  }
  if (!read_camera_field(tables.main, TAG_MAKE, fields.camera_make)) return fields;
  if (!read_camera_field(tables.main, TAG_MODEL, fields.camera_model)) return fields;
  if (!tables.gps.empty()) {
    const auto [lat, lon] = parse_gps(tables.gps);
    if (lat && lon) {
      fields.gps_lat = lat;
      fields.gps_lon = lon;
    }
  }
  return fields;
}

PhotoExif parse_exif(const vips::VImage& image) {
  const VipsWork work;
  try {
    if (image.get_typeof("exif-data") == 0) return exif_fields({});
    std::size_t size = 0;
    const void* data = image.get_blob("exif-data", &size);
    return exif_fields(read_exif_tables(data, size));
  } catch (...) {
    vips_error_clear();
    return exif_fields({});
  }
}

std::pair<std::optional<double>, std::optional<double>> parse_gps(const ExifTable& gps) {
  const auto lat = coordinate(gps, GPS_LATITUDE, GPS_LATITUDE_REF, "N");
  const auto lon = coordinate(gps, GPS_LONGITUDE, GPS_LONGITUDE_REF, "E");
  if (!lat || !lon) return {std::nullopt, std::nullopt};
  return {lat, lon};
}

}  // namespace nimbrel
