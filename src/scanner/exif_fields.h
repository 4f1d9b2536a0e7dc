// The EXIF facts a photo is catalogued with: capture time, GPS position and camera.
//
// An image's raw EXIF block (the `exif-data` of a decoded image) is read through
// libexif into one table per image: the tags of IFD0 and of the Exif sub-IFD together,
// keyed by tag number (a tag present in both takes the sub-IFD's value), with the GPS
// directory as a second, nested table. Damaged or hostile blocks (offsets outside the
// block, huge counts, loops between directories) only leave fields empty.
//
// Pure functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "database/photo_records.h"

namespace nimbrel {

// One tag's value as stored. ASCII values are text (up to their first NUL, as UTF-8;
// bytes that are not UTF-8 are read as Latin-1). Integer, rational and floating
// values are numbers; a rational over zero is no number (nullopt). UNDEFINED bytes
// count as numbers too, one per byte.
struct ExifValue {
  bool is_text = false;
  std::string text;
  std::vector<std::optional<double>> numbers;
};

using ExifTable = std::map<std::uint16_t, ExifValue>;

struct ExifTables {
  ExifTable main;  // IFD0 and the Exif sub-IFD
  ExifTable gps;   // the GPS directory, empty when absent
};

// Reads a raw EXIF block (with or without its "Exif\0\0" prefix). Never throws for
// bad data: what cannot be read is left out.
ExifTables read_exif_tables(const void* data, std::size_t size);

// "%Y:%m:%d %H:%M:%S" with one- or two-digit fields after the four-digit year, white
// space between date and time, nothing before or after, and a real date and time of
// day. Returns YYYY-MM-DDTHH:MM:SS, or nullopt when the text does not fit.
std::optional<std::string> parse_exif_datetime(std::string_view text);

// An EXIF offset text, "+HH:MM" or "-HH:MM", in minutes east of UTC; blanks, other
// forms and offsets beyond 14 hours read as nothing.
std::optional<int> parse_utc_offset(std::string_view text);

// The offset from UTC of the time read from `date_tag` (0x9003, 0x9004 or 0x0132):
// its own offset tag, else OffsetTimeOriginal, else OffsetTime.
std::optional<int> exif_utc_offset(const ExifTable& main, std::uint16_t date_tag);

// The EXIF facts of a photo, each absent unless found. Never fails. The offset is
// only the camera's own ("exif"); one from the position is the reader's business.
PhotoExif parse_exif(const vips::VImage& image);

// The same from an EXIF table pair; the reading rules live here.
PhotoExif exif_fields(const ExifTables& tables);

// Latitude and longitude in decimal degrees from a GPS table, south and west
// negative. A missing coordinate reads as 0, 0, 0; a coordinate with fewer than three
// numbers makes both null. Never fails.
std::pair<std::optional<double>, std::optional<double>> parse_gps(const ExifTable& gps);

}  // namespace nimbrel
