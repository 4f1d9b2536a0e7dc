// The holiday calendar: the dates of the movable holidays over many years, and which
// photo dates and scene scores count as a holiday.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "event_engine/holidays.h"
#include "test_photos.h"

namespace nimbrel {
namespace {

using testing::labels;

TEST(HolidayDates, EasterSundayMatchesPublishedTables) {
  const struct {
    int year, month, day;
  } cases[] = {
      {1818, 3, 22}, {1943, 4, 25}, {2000, 4, 23}, {2008, 3, 23}, {2011, 4, 24}, {2016, 3, 27},
      {2019, 4, 21}, {2024, 3, 31}, {2025, 4, 20}, {2038, 4, 25}, {2285, 3, 22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_easter_date(c.year), (MonthDay{c.month, c.day})) << c.year;
  }
}

TEST(HolidayDates, MothersFathersDayAndThanksgiving) {
  const struct {
    int year;
    MonthDay mothers, fathers, thanksgiving;
  } cases[] = {
      {2023, {5, 14}, {6, 18}, {11, 23}},
      {2024, {5, 12}, {6, 16}, {11, 28}},
      {2025, {5, 11}, {6, 15}, {11, 27}},
      {2026, {5, 10}, {6, 21}, {11, 26}},
  };
  for (const auto& c : cases) {
    const DateTime mothers = get_nth_weekday(c.year, 5, 6, 2);
    const DateTime fathers = get_nth_weekday(c.year, 6, 6, 3);
    const DateTime thanksgiving = get_nth_weekday(c.year, 11, 3, 4);
    EXPECT_EQ((MonthDay{mothers.month, mothers.day}), c.mothers) << c.year;
    EXPECT_EQ((MonthDay{fathers.month, fathers.day}), c.fathers) << c.year;
    EXPECT_EQ((MonthDay{thanksgiving.month, thanksgiving.day}), c.thanksgiving) << c.year;
    EXPECT_EQ(thanksgiving.hour, 0);
  }
  EXPECT_THROW(get_nth_weekday(10000, 5, 6, 2), std::out_of_range);
}

TEST(HolidayDates, YearTableIsFixedEntriesThenMovableOnes) {
  const HolidayTable expected = {
      {{10, 31}, "halloween"},  {{12, 24}, "christmas"},    {{12, 25}, "christmas"},
      {{12, 26}, "christmas"},  {{12, 31}, "new_year"},     {{1, 1}, "new_year"},
      {{2, 14}, "valentine"},   {{3, 31}, "easter"},        {{5, 12}, "mothers_day"},
      {{6, 16}, "fathers_day"}, {{11, 28}, "thanksgiving"},
  };
  EXPECT_EQ(build_holiday_table(2024), expected);
}

std::optional<std::string> detect(const char* date, const std::string& scores) {
  return detect_holiday(*parse_iso_datetime(date), json_parse(scores));
}

TEST(DetectHoliday, DateWindowsAndMinimumScores) {
  const std::string none = "{}";
  const struct {
    const char* date;
    std::string scores;
    std::optional<std::string> expected;
  } cases[] = {
      // New Year needs no score: 30 December to 2 January.
      {"2023-12-30T10:00:00", none, "new_year"},
      {"2023-12-31T23:59:59", none, "new_year"},
      {"2024-01-01T00:00:00", labels({{"beach", 0.99}}), "new_year"},
      {"2024-01-02T08:00:00", none, "new_year"},
      {"2024-01-03T08:00:00", none, std::nullopt},
      // Mother's and Father's Day come from the date alone.
      {"2024-05-12T10:00:00", labels({}), "mothers_day"},
      {"2024-05-11T10:00:00", none, std::nullopt},
      {"2024-06-16T10:00:00", none, "fathers_day"},
      {"2023-06-18T10:00:00", none, "fathers_day"},
      // Valentine's Day and Thanksgiving have no scene score, so stored scores never reach them.
      {"2024-02-14T20:00:00", labels({{"night", 0.9}}), std::nullopt},
      {"2024-11-28T15:00:00", labels({{"food", 0.9}}), std::nullopt},
      {"2024-02-14T20:00:00", R"({"valentine": 0.02})", "valentine"},
      {"2024-11-27T15:00:00", R"({"thanksgiving": 0.02})", "thanksgiving"},
      {"2024-11-29T15:00:00", R"({"thanksgiving": 0.02})", "thanksgiving"},
      {"2024-11-30T15:00:00", R"({"thanksgiving": 0.9})", std::nullopt},
      // Christmas: 23 to 27 December, score at least 0.03.
      {"2024-12-25T18:00:00", labels({{"christmas", 0.03}}), "christmas"},
      {"2024-12-25T18:00:00", labels({{"christmas", 0.0299}}), std::nullopt},
      {"2024-12-23T18:00:00", labels({{"christmas", 0.03}}), "christmas"},
      {"2024-12-27T18:00:00", labels({{"christmas", 0.5}}), "christmas"},
      {"2024-12-22T18:00:00", labels({{"christmas", 0.9}}), std::nullopt},
      {"2024-12-28T18:00:00", labels({{"christmas", 0.9}}), std::nullopt},
      // Halloween has no tolerance.
      {"2024-10-31T19:00:00", labels({{"halloween", 0.03}}), "halloween"},
      {"2024-10-30T19:00:00", labels({{"halloween", 0.9}}), std::nullopt},
      {"2024-11-01T19:00:00", labels({{"halloween", 0.9}}), std::nullopt},
      // Easter Saturday to Easter Monday.
      {"2024-03-30T12:00:00", labels({{"easter", 0.02}}), "easter"},
      {"2024-04-01T12:00:00", labels({{"easter", 0.02}}), "easter"},
      {"2024-04-01T12:00:00", labels({{"easter", 0.0199}}), std::nullopt},
      {"2024-04-02T12:00:00", labels({{"easter", 0.9}}), std::nullopt},
      {"2025-04-20T12:00:00", labels({{"easter", 0.3}}), "easter"},
      // Only the date counts, in the photo's own year and whatever its zone.
      {"2024-12-25T23:30:00-08:00", labels({{"christmas", 0.5}}), "christmas"},
      {"2024-07-15T12:00:00", labels({{"christmas", 0.9}, {"easter", 0.9}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect(c.date, c.scores), c.expected) << c.date << " " << c.scores;
  }
}

TEST(DetectHoliday, ScoresOfTheWrongShapeFailOnlyInsideAWindow) {
  // Inside a window the scores are read, and odd ones are an error the caller handles.
  EXPECT_THROW(detect("2024-12-25T10:00:00", "[0.5]"), std::invalid_argument);
  EXPECT_THROW(detect("2024-12-25T10:00:00", R"({"christmas": "high"})"), std::invalid_argument);
  EXPECT_THROW(detect("2024-12-31T10:00:00", R"({"new_year": null})"), std::invalid_argument);
  // Outside every window they are never looked at.
  EXPECT_EQ(detect("2024-07-15T10:00:00", "[0.5]"), std::nullopt);
  EXPECT_EQ(detect("2024-07-15T10:00:00", R"({"christmas": "high"})"), std::nullopt);
  // A score that is a whole number is still a number.
  EXPECT_EQ(detect("2024-12-25T10:00:00", R"({"christmas": 1})"), "christmas");
}

TEST(DetectHoliday, WindowsAtTheEdgesOfTheCalendar) {
  // 1 January of year 1 has no 31 December before it; the entry is still tried.
  EXPECT_EQ(detect("0001-01-01T00:00:00", "{}"), "new_year");
  EXPECT_EQ(detect("9999-12-31T00:00:00", "{}"), "new_year");
  EXPECT_TRUE(in_holiday_window(*parse_iso_datetime("2024-05-12")));
  EXPECT_TRUE(in_holiday_window(*parse_iso_datetime("2024-02-14")));
  EXPECT_FALSE(in_holiday_window(*parse_iso_datetime("2024-07-15")));
}

}  // namespace
}  // namespace nimbrel
