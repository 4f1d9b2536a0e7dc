// A photo's offset from UTC: the camera's offset text, the zone at a position from the
// shipped boundary data, and that zone's rules from the system's tzdata.
#include "scanner/time_zones.h"

#include <gtest/gtest.h>

#include <fstream>

#include "scanner/exif_fields.h"

namespace nimbrel {
namespace {

TEST(ExifOffset, TextsReadAsMinutesEastOfUtc) {
  const struct {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {
      {"+02:00", 120}, {"-05:00", -300}, {"+05:30", 330}, {"+00:00", 0}, {"-00:30", -30},
      {"+14:00", 840}, {"+14:01", {}},   {"+02:60", {}},  {"02:00", {}}, {"+2:00", {}},
      {"   :  ", {}},  {"", {}},         {"+02:00Z", {}}, {"+0200", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_offset(c.text), c.minutes) << c.text;
}

ExifValue text(const char* s) { return ExifValue{.is_text = true, .text = s, .numbers = {}}; }

TEST(ExifOffset, TheOffsetOfTheTimeReadComesFirst) {
  ExifTables tables;
  tables.main[0x9003] = text("2023:07:14 10:00:00");
  tables.main[0x9010] = text("+01:00");  // the file's time, written at home
  tables.main[0x9011] = text("+02:00");  // the capture's
  PhotoExif fields = exif_fields(tables);
  EXPECT_EQ(fields.utc_offset_minutes, 120);
  EXPECT_EQ(fields.utc_offset_source, "exif");

  // Without the capture's own offset, the file's stands for it.
  tables.main.erase(0x9011);
  EXPECT_EQ(exif_fields(tables).utc_offset_minutes, 60);

  // Blanks, as cameras without a clock zone write them, are no offset.
  tables.main[0x9010] = text("   :  ");
  fields = exif_fields(tables);
  EXPECT_FALSE(fields.utc_offset_minutes);
  EXPECT_FALSE(fields.utc_offset_source);

  // An offset without any time to go with it says nothing.
  ExifTables undated;
  undated.main[0x9011] = text("+02:00");
  EXPECT_FALSE(exif_fields(undated).utc_offset_minutes);
}

bool zone_data_present() { return std::filesystem::is_regular_file(zone_map_file()); }

TEST(ZoneMap, PositionsGiveTheirZones) {
  if (!zone_data_present())
    GTEST_SKIP() << "no zone data at " << zone_map_file() << " (run scripts/setup)";
  const struct {
    double lat, lon;
    std::optional<std::string> zone;
  } cases[] = {
      {45.815, 15.982, "Europe/Zagreb"},
      {43.508, 16.440, "Europe/Zagreb"},  // Split
      // Either side of the Spanish-Portuguese border near Badajoz and Elvas, an hour apart.
      {38.88, -6.97, "Europe/Madrid"},
      {38.88, -7.16, "Europe/Lisbon"},
      {28.61, 77.21, "Asia/Kolkata"},
      {-33.87, 151.21, "Australia/Sydney"},
      {0.5, -30.0, "Etc/GMT+2"},  // open sea: nautical zones
      {90.0, 0.0, "Etc/GMT"},
      {91.0, 0.0, std::nullopt},
      {0.0, 181.0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_zone_at(c.lat, c.lon), c.zone) << c.lat << "," << c.lon;
}

TEST(ZoneMap, DataOfAnotherShapeIsRefused) {
  const auto path = std::filesystem::temp_directory_path() / "nimbrel_not_tz.js";
  std::ofstream(path) << "function tzlookup(){return 'x'}";
  EXPECT_THROW(ZoneMap{path}, std::runtime_error);
  EXPECT_THROW(ZoneMap{path.string() + ".missing"}, std::runtime_error);
  std::filesystem::remove(path);
}

DateTime at(int y, int mo, int d, int h, int mi) {
  DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  return t;
}

TEST(ZoneRules, OffsetsFollowTheZonesRulesOnTheDate) {
  const struct {
    const char* zone;
    DateTime local;
    std::optional<int> minutes;
  } cases[] = {
      {"Europe/Zagreb", at(2023, 7, 14, 12, 0), 120},  // summer time
      {"Europe/Zagreb", at(2023, 12, 31, 23, 0), 60},
      {"Asia/Kolkata", at(2023, 7, 14, 12, 0), 330},      // no summer time, half hours
      {"Australia/Sydney", at(2023, 1, 10, 12, 0), 660},  // southern summer
      {"Australia/Sydney", at(2023, 7, 10, 12, 0), 600},
      {"America/New_York", at(2024, 3, 10, 1, 59), -300},
      {"America/New_York", at(2024, 3, 10, 3, 0), -240},
      // Clocks went forward at 02:00 on 26 March 2023: 02:30 never happened, and a camera
      // showing it had not been set forward yet.
      {"Europe/Zagreb", at(2023, 3, 26, 2, 30), 60},
      // 02:30 on 29 October 2023 happened twice; the first, in summer time, is taken.
      {"Europe/Zagreb", at(2023, 10, 29, 2, 30), 120},
      // Past the table of transitions the zone's closing rule holds.
      {"Europe/Zagreb", at(2061, 7, 1, 12, 0), 120},
      {"Europe/Zagreb", at(2061, 1, 1, 12, 0), 60},
      {"Australia/Sydney", at(2061, 1, 1, 12, 0), 660},
      {"Etc/GMT+2", at(2023, 7, 1, 12, 0), -120},
      {"Nowhere/Atlantis", at(2023, 7, 1, 12, 0), std::nullopt},
      {"../../etc/passwd", at(2023, 7, 1, 12, 0), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zone_offset_minutes(c.zone, c.local), c.minutes)
        << c.zone << " " << format_datetime(c.local, "%Y-%m-%dT%H:%M");
}

TEST(GpsOffset, ComesFromThePositionOnlyWithATimeAndAPosition) {
  if (!zone_data_present())
    GTEST_SKIP() << "no zone data at " << zone_map_file() << " (run scripts/setup)";
  EXPECT_EQ(gps_utc_offset("2023-07-14T12:00:00", 43.508, 16.440), 120);
  EXPECT_EQ(gps_utc_offset("2023-01-14T12:00:00", 43.508, 16.440), 60);
  EXPECT_EQ(gps_utc_offset("2023-07-14T12:00:00", 38.88, -7.16), 60);   // Lisbon's side
  EXPECT_EQ(gps_utc_offset("2023-07-14T12:00:00", 38.88, -6.97), 120);  // Madrid's side
  EXPECT_FALSE(gps_utc_offset(std::nullopt, 43.508, 16.440));
  EXPECT_FALSE(gps_utc_offset("not a time", 43.508, 16.440));
  EXPECT_FALSE(gps_utc_offset("2023-07-14T12:00:00", 0.0, 0.0));
  EXPECT_FALSE(gps_utc_offset("2023-07-14T12:00:00", std::nullopt, 16.440));
}

}  // namespace
}  // namespace nimbrel
