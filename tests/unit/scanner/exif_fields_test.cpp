// Reading capture time, camera and GPS position from real EXIF blocks, including
// blocks that are damaged or built to mislead a parser.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json_text.h"
#include "image_fixtures.h"
#include "imaging/image_io.h"
#include "scanner/exif_fields.h"

namespace nimbrel {
namespace {

using test::ExifBuilder;
using B = ExifBuilder;

// The three date tags are tried in this order, and a text that does not fit the pattern passes the
// turn to the next one. The tests look for the first two mainly in the Exif sub-IFD, while
// DATE_TIME sits in IFD0.
constexpr std::uint16_t DATE_TIME_ORIGINAL = 0x9003;
constexpr std::uint16_t DATE_TIME_DIGITIZED = 0x9004;
constexpr std::uint16_t DATE_TIME = 0x0132;
// In the hostile blocks a damaged MAKE entry stands ahead of the date entry, which shows that one
// bad entry does not cost the entries after it.
constexpr std::uint16_t MAKE = 0x010F;
constexpr std::uint16_t MODEL = 0x0110;

// The five facts of an image carrying `block` as its EXIF data.
PhotoExif fields_of_block(const std::string& block) {
  // libvips images can share their metadata, so the EXIF field is attached to a copy rather than
  // to the image the fixture returned.
  vips::VImage image = test::gradient_rgb(8, 8).copy();
  // An empty block sets no field at all, which is how the "no EXIF block" row differs from a block
  // that is present but unreadable.
  if (!block.empty()) {
    // The size is passed explicitly because blocks contain zero bytes. libvips keeps its own copy,
    // so the block need not outlive the image.
    vips_image_set_blob_copy(image.get_image(), "exif-data", block.data(), block.size());
  }
  return parse_exif(image);
}

// The facts as one line of text in a fixed order, absent ones as null, so that a
// table row can state all five at a glance.
std::string fields_text(const std::string& block) {
  // The block goes through the image and the full parser, so a row covers the order in which
  // fields are read as well as each field's own rule.
  const PhotoExif f = fields_of_block(block);
  Json fields = Json::object();
  fields["taken_at"] = json_or_null(f.taken_at);
  fields["gps_lat"] = json_or_null(f.gps_lat);
  fields["gps_lon"] = json_or_null(f.gps_lon);
  fields["camera_make"] = json_or_null(f.camera_make);
  fields["camera_model"] = json_or_null(f.camera_model);
  return json_dumps(fields);
}

// Builds the same text as fields_text, so key order, the space after each colon and comma, and the
// null spelling must match json_dumps exactly. The arguments are only read while the result is
// built, so a row may pass c_str() of a temporary such as format_real's result.
std::string expected(const char* taken_at, const char* lat, const char* lon, const char* make,
                     const char* model) {
  auto q = [](const char* s) {
    if (s == nullptr) return std::string("null");
    std::string out(1, '"');
    out.append(s).push_back('"');
    return out;
  };
  // Coordinates stay unquoted and must be written as the serializer prints a double: "0.0" or
  // "-10.0", not "0" or "-10".
  auto n = [](const char* s) { return s == nullptr ? std::string("null") : std::string(s); };
  return "{\"taken_at\": " + q(taken_at) + ", \"gps_lat\": " + n(lat) + ", \"gps_lon\": " + n(lon) +
         ", \"camera_make\": " + q(make) + ", \"camera_model\": " + q(model) + "}";
}

// The year needs exactly four digits, while the other parts may have one or two and come out
// padded: "2019:8:4 1:2:3" gives 2019-08-04T01:02:03. A run of blanks or a tab may separate date
// and time, but nothing may stand before or after. The calendar counts too: 29 February passes in
// 2020 and fails in 2019 and 1900.
TEST(ExifDateTime, AcceptsOnlyTheExactPatternAndRealTimes) {
  const struct {
    const char* text;
    const char* want;  // nullptr: does not fit
  } cases[] = {
      {"2019:08:14 10:05:00", "2019-08-14T10:05:00"},
      {"2019:8:4 1:2:3", "2019-08-04T01:02:03"},
      {"2019:08:14\t10:05:00", "2019-08-14T10:05:00"},
      {"2019:08:14    10:05:00", "2019-08-14T10:05:00"},
      {"2020:02:29 23:59:59", "2020-02-29T23:59:59"},
      {"0001:01:01 00:00:00", "0001-01-01T00:00:00"},
      {"2019:02:29 00:00:00", nullptr},
      {"1900:02:29 00:00:00", nullptr},
      {"0000:00:00 00:00:00", nullptr},
      {"2019:13:01 00:00:00", nullptr},
      {"2019:04:31 00:00:00", nullptr},
      {"2019:08:14 24:00:00", nullptr},
      {"2019:08:14 10:60:00", nullptr},
      {"2019:08:14 10:05:60", nullptr},
      {" 2019:08:14 10:05:00", nullptr},
      {"2019:08:14 10:05:00 ", nullptr},
      {"2019:08:14 10:05:00.123", nullptr},
      {"2019:08:14 10:05:00+02:00", nullptr},
      {"2019-08-14 10:05:00", nullptr},
      {"2019:08:1410:05:00", nullptr},
      {"19:08:14 10:05:00", nullptr},
      {"20190:08:14 10:05:00", nullptr},
      {"2019:008:14 10:05:00", nullptr},
      {"2019:08:14 10:05", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_exif_datetime(c.text);
    if (c.want == nullptr) {
      // The streamed *got is evaluated only when the expectation fails, which means a value is
      // present, so an empty optional is never dereferenced here.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // The placeholder turns a missing result into an ordinary mismatch with a readable message.
      EXPECT_EQ(got.value_or("<none>"), c.want);
    }
  }
}

// Two kinds of bad value behave differently. Text that does not fit only moves on to the next date
// tag, but a value that is not text ends the reading: what was read before it stays, and
// everything later is null. The order is date, then make, then model and GPS, so a bad date loses
// all five facts and a bad make keeps the date.
TEST(ParseExif, ReadsTheFieldsByTheirRules) {
  const struct {
    const char* what;
    std::string block;
    std::string want;
  } cases[] = {
      {"no EXIF block", "", expected(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"zero original date falls back to DateTime",
       B().ascii(B::exif, DATE_TIME_ORIGINAL, "0000:00:00 00:00:00")
           .ascii(B::ifd0, DATE_TIME, "2019:08:14 10:05:00")
           .build(),
       expected("2019-08-14T10:05:00", nullptr, nullptr, nullptr, nullptr)},
      {"fraction after seconds moves on to the digitized date",
       B().ascii(B::exif, DATE_TIME_ORIGINAL, "2019:08:14 10:05:00.5")
           .ascii(B::exif, DATE_TIME_DIGITIZED, "2020:01:02 03:04:05")
           .ascii(B::ifd0, DATE_TIME, "2018:01:01 00:00:00")
           .build(),
       expected("2020-01-02T03:04:05", nullptr, nullptr, nullptr, nullptr)},
      {"trailing blank does not fit",
       B().ascii(B::exif, DATE_TIME_ORIGINAL, "2019:08:14 10:05:00 ")
           .ascii(B::ifd0, DATE_TIME, "2018:1:2 3:4:5")
           .build(),
       expected("2018-01-02T03:04:05", nullptr, nullptr, nullptr, nullptr)},
      {"original date found in IFD0",
       B().ascii(B::ifd0, DATE_TIME_ORIGINAL, "2017:05:06 07:08:09").build(),
       expected("2017-05-06T07:08:09", nullptr, nullptr, nullptr, nullptr)},
      {"sub-IFD wins over IFD0 for the same tag",
       B().ascii(B::ifd0, DATE_TIME_ORIGINAL, "2001:01:01 00:00:00")
           .ascii(B::exif, DATE_TIME_ORIGINAL, "2002:02:02 00:00:00")
           .build(),
       expected("2002-02-02T00:00:00", nullptr, nullptr, nullptr, nullptr)},
      {"no date fits",
       B().ascii(B::exif, DATE_TIME_ORIGINAL, "yesterday").ascii(B::ifd0, MAKE, "Canon").build(),
       expected(nullptr, nullptr, nullptr, "Canon", nullptr)},
      {"make trimmed, blank model null",
       B().ascii(B::ifd0, MAKE, "  Canon \t").ascii(B::ifd0, MODEL, "    ").build(),
       expected(nullptr, nullptr, nullptr, "Canon", nullptr)},
      {"NUL padding ends the text",
       B().ascii(B::ifd0, MAKE, std::string("NIKON\0\0\0", 8), false)
           .ascii(B::ifd0, MODEL, "D750", false)
           .build(),
       expected(nullptr, nullptr, nullptr, "NIKON", "D750")},
      {"Latin-1 text becomes UTF-8", B().ascii(B::ifd0, MAKE, "Caf\xe9").build(),
       expected(nullptr, nullptr, nullptr, "Caf\\u00e9", nullptr)},
      // Shaped like UTF-8 but not well-formed (a UTF-16 surrogate, an overlong "/"): read
      // as Latin-1 like any other text that is not UTF-8, not kept as broken bytes.
      {"ill-formed UTF-8 is Latin-1 text",
       B().ascii(B::ifd0, MAKE, "A\xed\xa0\x80Z").ascii(B::ifd0, MODEL, "\xe0\x80\xaf").build(),
       expected(nullptr, nullptr, nullptr, "A\\u00ed\\u00a0\\u0080Z", "\\u00e0\\u0080\\u00af")},
      {"a date that is no text stops the reading",
       B().shorts(B::exif, DATE_TIME_ORIGINAL, {2019, 8, 14})
           .ascii(B::ifd0, DATE_TIME, "2019:08:14 10:05:00")
           .ascii(B::ifd0, MAKE, "Canon")
           .build(),
       expected(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"a make that is no text keeps the date and stops there",
       B().ascii(B::ifd0, DATE_TIME, "2019:08:14 10:05:00")
           .undefined(B::ifd0, MAKE, "Canon")
           .ascii(B::ifd0, MODEL, "EOS")
           .rationals(B::gps, 2, {{45, 1}, {30, 1}, {0, 1}})
           .build(),
       expected("2019-08-14T10:05:00", nullptr, nullptr, nullptr, nullptr)},
      {"GPS north and west",
       B().ascii(B::gps, 1, "N")
           .rationals(B::gps, 2, {{45, 1}, {30, 1}, {0, 1}})
           .ascii(B::gps, 3, "W")
           .rationals(B::gps, 4, {{122, 1}, {15, 1}, {0, 1}})
           .build(),
       expected(nullptr, "45.5", "-122.25", nullptr, nullptr)},
      {"GPS with only an altitude reads as 0, 0", B().rationals(B::gps, 6, {{120, 1}}).build(),
       expected(nullptr, "0.0", "0.0", nullptr, nullptr)},
      {"GPS latitude with two values nulls both",
       B().rationals(B::gps, 2, {{45, 1}, {30, 1}})
           .ascii(B::gps, 3, "E")
           .rationals(B::gps, 4, {{122, 1}, {15, 1}, {0, 1}})
           .build(),
       expected(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"GPS rational over zero nulls both",
       B().rationals(B::gps, 2, {{45, 1}, {30, 0}, {0, 1}})
           .rationals(B::gps, 4, {{122, 1}, {15, 1}, {0, 1}})
           .build(),
       expected(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"GPS latitude given as text nulls both",
       B().ascii(B::gps, 2, "45 30 0").rationals(B::gps, 4, {{1, 1}, {0, 1}, {0, 1}}).build(),
       expected(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"GPS south and east, big-endian block",
       ExifBuilder(true)
           .ascii(B::gps, 1, "S")
           .rationals(B::gps, 2, {{33, 1}, {52, 1}, {1234, 100}})
           .ascii(B::gps, 3, "E")
           .rationals(B::gps, 4, {{151, 1}, {12, 1}, {3000, 100}})
           .ascii(B::ifd0, MODEL, "X100V")
           .build(),
       expected(nullptr, format_real(-(33 + 52 / 60.0 + 12.34 / 3600.0)).c_str(),
                format_real(151 + 12 / 60.0 + 30.0 / 3600.0).c_str(), nullptr, "X100V")},
      {"the same reference test serves both coordinates",
       B().ascii(B::gps, 1, "W")
           .rationals(B::gps, 2, {{10, 1}, {0, 1}, {0, 1}})
           .ascii(B::gps, 3, "S")
           .rationals(B::gps, 4, {{20, 1}, {0, 1}, {0, 1}})
           .build(),
       expected(nullptr, "-10.0", "-20.0", nullptr, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the whole line also catches a field that should be null but was filled.
    EXPECT_EQ(fields_text(c.block), c.want);
  }
}

// --- Hostile blocks: hand-written TIFF structures (little-endian) ---

std::string le16(std::uint16_t v) {
  // Low byte first, so 0x0132 becomes 32 01. The braces build a string of exactly two characters,
  // zero bytes included.
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
  // The low half goes first, so 0xFFFFFF00 is written as 00 FF FF FF.
  return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}
// One directory entry of 12 bytes. Here `value` is an offset for the texts and for the
// sub-directory pointers. Format 2 is text and format 4 a 32-bit number.
std::string entry(std::uint16_t tag, std::uint16_t format, std::uint32_t count,
                  std::uint32_t value) {
  return le16(tag) + le16(format) + le32(count) + le32(value);
}
// The explicit length keeps the embedded zero bytes. Offsets count from the "II", six bytes in, so
// once a row has added its four-byte directory offset, the next byte is at offset 8.
const std::string HEADER = std::string("Exif\0\0II*\0", 10);

// DateTime text stored at TIFF offset `at`.
std::string date_at(std::uint32_t at) { return entry(DATE_TIME, 2, 20, at); }

// Offsets are worked out by hand. With two entries, IFD0 at 8 takes 2 + 2 * 12 + 4 bytes, so the
// date text starts at 38; with one entry it starts at 26. In the row where IFD0 and GPS point at
// each other, the 20-byte date ends at 58, where the GPS directory begins. Changing a row's
// entries or the date's length moves all of these.
TEST(ParseExif, SurvivesHostileBlocks) {
  // The closing zero makes the text 20 bytes long, the count that date_at declares.
  const std::string date = std::string("2019:08:14 10:05:00") + '\0';
  std::string garbage;
  for (std::uint32_t x = 12345, i = 0; i < 3000; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run, so a failure
    // can be repeated.
    x = x * 1103515245u + 12345u;
    garbage += static_cast<char>(x >> 24);
  }
  const struct {
    const char* what;
    std::string block;
    const char* taken_at;  // what must still be read, if anything
  } cases[] = {
      {"first IFD offset outside the block", HEADER + le32(0xFFFFFF00u), nullptr},
      {"value offset outside the block",
       HEADER + le32(8) + le16(2) + entry(MAKE, 2, 40, 0xFFFFFF00u) + date_at(38) + le32(0) + date,
       "2019-08-14T10:05:00"},
      {"huge component count",
       HEADER + le32(8) + le16(2) + entry(MAKE, 2, 0x7FFFFFFFu, 38) + date_at(38) + le32(0) + date,
       "2019-08-14T10:05:00"},
      {"huge entry count", HEADER + le32(8) + le16(0xFFFF) + date_at(26) + le32(0) + date, nullptr},
      {"Exif sub-IFD pointing back at IFD0",
       HEADER + le32(8) + le16(2) + date_at(38) + entry(0x8769, 4, 1, 8) + le32(8) + date,
       "2019-08-14T10:05:00"},
      {"IFD0 and GPS pointing at each other",
       HEADER + le32(8) + le16(2) + date_at(38) + entry(0x8825, 4, 1, 58) + le32(0) + date +
           le16(1) + entry(0x8825, 4, 1, 8) + le32(8),
       "2019-08-14T10:05:00"},
      {"header only", std::string("Exif\0\0", 6), nullptr},
      {"random bytes", HEADER + garbage, nullptr},
      {"valid block cut short",
       B().ascii(B::ifd0, MAKE, "Canon")
           .ascii(B::exif, DATE_TIME_ORIGINAL, "2019:08:14 10:05:00")
           .build()
           .substr(0, 30),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows without an expected date still run the parser; for them, returning at all is the test.
    const PhotoExif fields = fields_of_block(c.block);
    if (c.taken_at != nullptr) {
      EXPECT_EQ(fields.taken_at, c.taken_at);
    }
  }
}

// Calls parse_gps on hand-built tables, without an image or an EXIF block, so only the coordinate
// rules are at work.
TEST(ParseGps, ComputesDegreesAndRefusesShortValues) {
  // Keyed by tag: 1 and 3 are the latitude and longitude references, 2 and 4 the values. A
  // repeated tag would keep its last value.
  auto table = [](std::vector<std::pair<std::uint16_t, ExifValue>> items) {
    ExifTable t;
    for (auto& [tag, value] : items) t[tag] = value;
    return t;
  };
  // The first member tells text from numbers: false here with an empty text, true in the helper
  // below with no numbers.
  auto numbers = [](std::vector<std::optional<double>> n) {
    return ExifValue{false, "", std::move(n)};
  };
  auto text = [](const char* s) { return ExifValue{true, s, {}}; };

  auto [lat, lon] = parse_gps(table(
      {{1, text("N")}, {2, numbers({45, 30, 0})}, {3, text("W")}, {4, numbers({122, 15, 0})}}));
  // 45 + 30 / 60 is 45.5, and 122 + 15 / 60 is 122.25, negated for "W". Both are exact in binary,
  // so plain equality is enough.
  EXPECT_EQ(lat, 45.5);
  EXPECT_EQ(lon, -122.25);

  std::tie(lat, lon) = parse_gps(table({{2, numbers({45, 30})}, {4, numbers({122, 15, 0})}}));
  // The longitude was complete, yet one short value takes both coordinates away, so half a
  // position is never reported.
  EXPECT_FALSE(lat.has_value());
  EXPECT_FALSE(lon.has_value());

  // A reference that is not text never negates.
  std::tie(lat, lon) = parse_gps(table({{1, numbers({'S'})}, {2, numbers({1, 30, 0})}}));
  // 1 + 30 / 60 stays positive, although the number given as reference is the character code of
  // 'S'.
  EXPECT_EQ(lat, 1.5);
  // A coordinate missing from the table counts as 0, unlike one present with too few numbers,
  // which gives no position.
  EXPECT_EQ(lon, 0.0);
}

}  // namespace
}  // namespace nimbrel
