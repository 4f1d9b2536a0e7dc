// Event names and the title-case rule.
#include <gtest/gtest.h>

#include "event_engine/naming.h"

namespace nimbrel {
namespace {

// The name is the date part, an underscore, then the label with its spaces turned into
// underscores; "&" and apostrophes stay. Keys without a label, such as "misc" and "unknown_key",
// fall back to the key in title case. A start that does not parse, the empty one included, gives
// "Unknown_Date" instead of failing, and a date without a time is enough.
TEST(GetEventName, DatePartAndLabel) {
  const struct {
    const char* category;
    const char* start;
    const char* expected;
  } cases[] = {
      {"beach", "2023-07-15T14:30:00", "2023_07_15_Beach_Trip"},
      {"food", "2023-07-15T14:30:00", "2023_07_15_Food_&_Dining"},
      {"mothers_day", "2024-05-12T10:00:00", "2024_05_12_Mother's_Day"},
      {"valentine", "2024-02-14T10:00:00", "2024_02_14_Valentine's_Day"},
      {"misc", "2022-01-03T09:00:00", "2022_01_03_Misc"},
      {"city", "not a date", "Unknown_Date_City_Trip"},
      {"city", "", "Unknown_Date_City_Trip"},
      {"night", "2023-07-15", "2023_07_15_Night_Out"},
      {"snow", "2023-01-05T23:30:00-05:00",
       "2023_01_05_Snow_Day"},  // the date as written, not in UTC
      {"portrait", "0987-03-04T10:00:00", "0987_03_04_Portraits"},
      {"unknown_key", "2023-07-15T14:30:00", "2023_07_15_Unknown_Key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_event_name(c.category, c.start), c.expected) << c.category;
}

TEST(GetEventName, MiscHasNoLabel) {
  EXPECT_EQ(category_label("new_year"), "New Year");
  // No label is an empty optional, not an empty string, so a caller can tell when to fall back to
  // the key.
  EXPECT_EQ(category_label("misc"), std::nullopt);
}

TEST(UndatedEventName, UsesTheKeyInTitleCaseNotTheLabel) {
  EXPECT_EQ(get_undated_event_name("beach"), "Undated_Beach");
  EXPECT_EQ(get_undated_event_name("screenshot"), "Undated_Screenshot");
  EXPECT_EQ(get_undated_event_name("new_year"), "Undated_New_Year");
  EXPECT_EQ(get_undated_event_name("misc"), "Undated_Misc");
}

TEST(TitleCase, EveryRunOfLettersStartsUpperCase) {
  // Expected texts are what Python's str.title gives for these keys.
  const struct {
    // UTF-8 bytes. Some literals below are cut in two because a hex escape takes in every hex
    // digit after it: joined up, "\x90" and "AK" would read as the escape \x90A. Keep the cut
    // wherever the next character is 0-9 or a-f in either case.
    const char* in;
    const char* out;
  } cases[] = {
      {"misc", "Misc"},
      {"new_year", "New_Year"},
      {"MOTHERS_DAY", "Mothers_Day"},
      {"x2y", "X2Y"},
      {"a-b c", "A-B C"},
      {"", ""},
      {"\xC5\xBEuti_\xC4\x90"
       "AK",
       "\xC5\xBDuti_\xC4\x90"
       "ak"},  // žuti_ĐAK -> Žuti_Đak
      {"\xC3\x89"
       "COLE_\xC3\xA9t\xC3\xA9",
       "\xC3\x89"
       "cole_\xC3\x89t\xC3\xA9"},  // ÉCOLE_été -> École_Été
      {"\xC3\x9F"
       "a",
       "Ssa"},  // ßa -> Ssa
      {"\xC7\x86"
       "emal",
       "\xC7\x85"
       "emal"},  // ǆemal -> ǅemal
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_x",
       "\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82_X"},  // ΟΔΟΣ_x -> Οδος_X
      {"a\xCC\x81"
       "b",
       "A\xCC\x81"
       "B"},  // a combining accent is no letter and ends the run
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nimbrel
