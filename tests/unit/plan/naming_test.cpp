/*
 * Turns catalogue fields into the texts of a destination: year and season from a date, cleaned
 * names from people and cities, a numbered file name, and the path that joins them below the
 * output root. Tables of inputs and expected texts hold the rules, so a new rule is usually one
 * more row. Unusable input gives a fixed fallback such as "Unknown" or ".jpg", or is dropped from
 * the result.
 */
#include "plan/naming.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using Date = std::optional<std::string>;

// Seasons go by whole months, and December keeps its own calendar year: 2023-12-01 is Winter under
// 2023, 2024-01-31 is Winter under 2024. The whole text has to be a valid date before its year
// counts, so an hour of 25 gives "Unknown" although the first four digits can be read.
TEST(NamingRules, YearAndSeasonFromDateText) {
  const struct {
    Date date;
    const char* year;
    const char* season;
  } cases[] = {
      {"2023-07-15T10:20:00", "2023", "Summer"},
      {"2023-07-15", "2023", "Summer"},
      {"2023-12-01T00:00:00", "2023", "Winter"},
      {"2024-01-31T12:00:00", "2024", "Winter"},
      {"2024-02-29T12:00:00", "2024", "Winter"},
      {"2024-03-01T00:00:00", "2024", "Spring"},
      {"2024-05-31T23:59:59", "2024", "Spring"},
      {"2024-06-01T00:00:00", "2024", "Summer"},
      {"2024-08-31T00:00:00", "2024", "Summer"},
      {"2024-09-30T23:59:59", "2024", "Fall"},
      {"2024-11-30T23:59:59", "2024", "Fall"},
      {"2023-07-15T10:20:00.123456", "2023", "Summer"},
      {"2023-07-15T10:20:00+02:00", "2023", "Summer"},
      {"2023-07-15 10:20:00", "2023", "Summer"},
      {std::nullopt, "Unknown", "Unknown"},
      {"", "Unknown", "Unknown"},
      {"no date", "Unknown", "Unknown"},
      {"2023-02-29T10:00:00", "Unknown", "Unknown"},  // not a leap year
      {"2023-13-01", "Unknown", "Unknown"},
      {"2023-07-15T25:00:00", "Unknown", "Unknown"},
      {"2023-07-15Tgarbage", "Unknown", "Unknown"},
      {"0000:00:00 00:00:00", "Unknown", "Unknown"},  // EXIF's "no date" form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_year(c.date), c.year) << c.date.value_or("null");
    EXPECT_EQ(get_season(c.date), c.season) << c.date.value_or("null");
  }
}

// The comparison is strictly below: 29.99 is blurry at 30, and 30.0 is not. A threshold of 0
// therefore turns the test off even for a score of 0.0, and a photo without a score does not count
// as blurry.
TEST(NamingRules, BlurTestComparesOnTheScoreScale) {
  const struct {
    std::optional<double> quality;
    std::int64_t threshold;
    bool blurry;
  } cases[] = {
      {std::nullopt, 50, false}, {0.2, 30, true}, {25.0, 30, true},  {29.99, 30, true},
      {30.0, 30, false},         {0.0, 1, true},  {80.0, 30, false}, {0.0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blurry(c.quality, c.threshold), c.blurry)
        << (c.quality ? std::to_string(*c.quality) : "null") << " vs " << c.threshold;
  }
}

// Hyphen and underscore survive along with letters and numerals; spaces, dots and both kinds of
// slash go, so the result holds no path separator. It can be empty, and a caller has to allow for
// that. The lone byte \xe9 would start a UTF-8 sequence that is never completed, so it is dropped
// and not read as a letter.
TEST(NamingRules, SafeKeepsUnicodeLettersAndNumeralsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ana Marić", "AnaMarić"},
      {"St. John's", "StJohns"},
      {"!!! ... ///", ""},
      {"Zürich-Nord_2", "Zürich-Nord_2"},
      {"東京 タワー", "東京タワー"},
      {"½ Ⅻ ²", "½Ⅻ²"},    // fractions, letter-like numerals, superscripts
      {"e\xcc\x81", "e"},  // a combining accent is a mark, not a letter
      {"a/b\\c:d", "abcd"},
      {"caf\xe9", "caf"},  // a byte that is no UTF-8 is dropped
      {"Ⓐ★→", ""},         // symbols
  };
  for (const auto& c : cases) EXPECT_EQ(safe(c.in), c.out) << c.in;
}

// Inner spaces stay and outer ones are trimmed. A name made only of dots, slashes and spaces
// leaves nothing, and an empty folder name would lose a level of the path, so "Unknown" takes its
// place.
TEST(NamingRules, PeopleFolderNameKeepsSpacesAndFallsBackToUnknown) {
  EXPECT_EQ(people_folder_name("  Ana Marić  "), "Ana Marić");
  EXPECT_EQ(people_folder_name("Ana/Marko"), "AnaMarko");
  EXPECT_EQ(people_folder_name("../.."), "Unknown");
  EXPECT_EQ(people_folder_name(" . "), "Unknown");
}

// The order is date, people, city, season, counter, with the season used only when there is
// neither a person nor a city. Parts that clean to nothing leave no extra underscore. The counter
// is padded to three digits and may grow past them: 7 gives 007, 1234 stays 1234. An absent field
// counts like a null one.
TEST(NamingRules, BatchFileNames) {
  const Json img = {
      {"filename", "IMG_0042.JPG"}, {"taken_at", "2023-07-15T10:20:00"}, {"event_start", nullptr}};
  const struct {
    Json photo;
    std::vector<std::string> people;
    std::optional<std::string> city;
    std::string season;
    std::int64_t counter;
    const char* name;
  } cases[] = {
      {img, {"Ana Marić"}, std::nullopt, "Summer", 7, "2023-07-15_AnaMarić_007.jpg"},
      {img, {}, std::nullopt, "Summer", 7, "2023-07-15_Summer_007.jpg"},
      {img, {"Ana"}, "Split", "Summer", 12, "2023-07-15_Ana_Split_012.jpg"},
      {img, {}, "St. John's", "Summer", 1234, "2023-07-15_StJohns_1234.jpg"},
      {img, {"Ana"}, "", "Summer", 42, "2023-07-15_Ana_042.jpg"},
      // A person whose name cleans to nothing still counts: no season part.
      {img, {"..."}, std::nullopt, "Summer", 1, "2023-07-15_001.jpg"},
      {{{"filename", "a.jpg"}, {"taken_at", nullptr}, {"event_start", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.jpg"},
      // No own date: the event's start.
      {{{"filename", "a.jpg"}, {"taken_at", ""}, {"event_start", "2021-03-04T05:06:07"}},
       {},
       std::nullopt,
       "Spring",
       3,
       "2021-03-04_Spring_003.jpg"},
      {{{"filename", "a.jpg"}, {"taken_at", "garbage"}, {"event_start", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.jpg"},
      // Extensions: lower-cased suffix from the last dot, else ".jpg".
      {{{"filename", "scan"}, {"taken_at", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.jpg"},
      {{{"filename", ".hidden"}, {"taken_at", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.jpg"},
      {{{"filename", "photo.PNG"}, {"taken_at", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.png"},
      {{{"filename", "a.tar.GZ"}, {"taken_at", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.gz"},
      {{{"filename", "dot."}, {"taken_at", nullptr}},
       {},
       std::nullopt,
       "Unknown",
       1,
       "Unknown_Unknown_001.jpg"},
      {{{"taken_at", nullptr}}, {}, std::nullopt, "Unknown", 1, "Unknown_Unknown_001.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_batch_filename(c.photo, c.people, c.city, c.season, c.counter), c.name)
        << c.photo.dump();
  }
}

// Empty, "." and ".." segments of the folder are dropped: "../../etc" leaves "etc", while "a..b"
// is an ordinary name and stays. If nothing is left of the folder or the file, "Unknown" stands
// there. A leading slash has to go because joining an absolute path with std::filesystem would
// replace the root.
TEST(NamingRules, DestinationsAreNormalisedAndStayBelowTheRoot) {
  const struct {
    const char* root;
    const char* year;
    const char* folder;
    const char* file;
    bool year_folders;
    const char* dest;
  } cases[] = {
      {"/out", "2023", "People/Ana", "IMG_1.jpg", true, "/out/2023/People/Ana/IMG_1.jpg"},
      {"/out", "2023", "People/Ana", "IMG_1.jpg", false, "/out/People/Ana/IMG_1.jpg"},
      {"/out//sub/./", "2023", "Other", "a.jpg", true, "/out/sub/2023/Other/a.jpg"},
      {"rel", "Unknown", "Review", "a.jpg", true, "rel/Unknown/Review/a.jpg"},
      // Names from users or the geocoder never climb out of the tree.
      {"/out", "2023", "../../etc", "a.jpg", true, "/out/2023/etc/a.jpg"},
      {"/out", "2023", "/abs/olute", "a.jpg", false, "/out/abs/olute/a.jpg"},
      {"/out", "2023", "People/..", "a.jpg", false, "/out/People/a.jpg"},
      {"/out", "2023", "..", "a.jpg", false, "/out/Unknown/a.jpg"},
      {"/out", "2023", "Trip · Split", "..", false, "/out/Trip · Split/Unknown"},
      {"/out", "2023", "a..b/./c", "x.jpg", false, "/out/a..b/c/x.jpg"},
  };
  for (const auto& c : cases) {
    // Compared as text, since path equality works element by element and would accept a doubled
    // slash.
    EXPECT_EQ(build_dest(c.root, c.year, c.folder, c.file, c.year_folders).string(), c.dest)
        << c.folder;
  }
}

}  // namespace
}  // namespace nimbrel
