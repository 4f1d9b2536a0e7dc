// The one date parser of the system: which texts name a time, which do not, and how
// zoned and naive times may be subtracted.
#include <gtest/gtest.h>

#include "common/datetime.h"

namespace nimbrel {
namespace {

// Omitting offset_us builds a naive time. Passing 0 builds a zoned time at UTC, so the two are
// different inputs even when every clock field matches.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
            std::optional<std::int64_t> offset_us = std::nullopt) {
  return DateTime{y, mo, d, h, mi, s, us, offset_us};
}

// An hour in microseconds, the unit of offset_us. It is 64-bit because the value overflows a
// 32-bit int. West of UTC is negative: -0530 becomes -(5 h + 0.5 h) = -19'800'000'000.
constexpr std::int64_t HOUR_US = 3'600'000'000;

// Fields left out of the text are expected as zero, and a text without a zone suffix must stay
// naive rather than default to UTC.
TEST(ParseIsoDatetime, ReadsTheFormsFoundInCatalogues) {
  const struct {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"2023-07-15T14:30:00", at(2023, 7, 15, 14, 30, 0)},
      {"2023-07-15", at(2023, 7, 15)},
      {"20230715", at(2023, 7, 15)},
      {"2023-07-15 14:30:00", at(2023, 7, 15, 14, 30, 0)},
      {"2023-07-15t14:30", at(2023, 7, 15, 14, 30)},
      {"2023-07-15T14", at(2023, 7, 15, 14)},
      {"2023-07-15T143005", at(2023, 7, 15, 14, 30, 5)},
      {"2023-07-15T14:30:00.5", at(2023, 7, 15, 14, 30, 0, 500000)},
      {"2023-07-15T14:30:00,25", at(2023, 7, 15, 14, 30, 0, 250000)},
      // Digits past microseconds are dropped, never rounded into the next second.
      {"2023-07-15T23:59:59.9999999", at(2023, 7, 15, 23, 59, 59, 999999)},
      {"2023-07-15T14:30:00Z", at(2023, 7, 15, 14, 30, 0, 0, 0)},
      {"2023-07-15T14:30:00+02:00", at(2023, 7, 15, 14, 30, 0, 0, 2 * HOUR_US)},
      {"2023-07-15T14:30:00-0530", at(2023, 7, 15, 14, 30, 0, 0, -(5 * HOUR_US + HOUR_US / 2))},
      {"2023-07-15T14:30:00+01", at(2023, 7, 15, 14, 30, 0, 0, HOUR_US)},
      {"2024-02-29T00:00:00", at(2024, 2, 29)},
      {"0001-01-01T00:00:00", at(1, 1, 1)},
      {"9999-12-31T23:59:59", at(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_iso_datetime(c.text);
    // ASSERT leaves the test here on an empty result, so the dereference below never touches an
    // empty optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Near misses matter most here: a fraction is refused without seconds, date dashes must be both
// present or both absent, and trailing characters such as a space reject the whole text.
TEST(ParseIsoDatetime, RefusesWhatIsNoDate) {
  const char* const cases[] = {
      "",
      "garbage",
      "2023:07:15 14:30:00",  // raw EXIF form
      "2023-02-29",
      "2023-13-01",
      "2023-00-10",
      "0000-01-01",
      "2023-07-15T24:00:00",
      "2023-07-15T14:60:00",
      "2023-07-15T14:30:60",
      "2023-07-15T14:30:00+24:00",
      "2023-07-15T14:30:00.",
      "2023-07-15T14:3",
      "2023-07-15T14:30:00 ",
      "2023-07-15x14:30:00",
      "2023-0715",
      "2023-07-15T14:30.5",
      "2023-W28-6",
      "23-07-15",
      "２０２３-07-15",  // full-width digits are not ASCII digits
  };
  for (const char* text : cases) EXPECT_FALSE(parse_iso_datetime(text).has_value()) << text;
}

TEST(SecondsBetween, ZonedTimesAreInstantsAndMixedKindsHaveNoDifference) {
  const auto naive_a = *parse_iso_datetime("2023-07-15T10:00:00");
  const auto naive_b = *parse_iso_datetime("2023-07-15T16:00:01");
  const auto zoned_a = *parse_iso_datetime("2023-07-15T12:00:00+02:00");
  const auto zoned_b = *parse_iso_datetime("2023-07-15T10:00:00Z");
  // An empty result never equals a number, so these comparisons also prove that a difference
  // exists. The sign follows first minus second.
  EXPECT_EQ(seconds_between(naive_b, naive_a), 6 * 3600 + 1);
  EXPECT_EQ(seconds_between(naive_a, naive_b), -(6 * 3600 + 1));
  // 12:00 at +02:00 is 10:00 UTC, the same instant as zoned_b, although the clock fields differ.
  EXPECT_EQ(seconds_between(zoned_a, zoned_b), 0.0);
  EXPECT_FALSE(seconds_between(zoned_a, naive_a).has_value());
  EXPECT_FALSE(seconds_between(naive_a, zoned_b).has_value());
  // Across a leap day and a year end.
  EXPECT_EQ(seconds_between(*parse_iso_datetime("2024-03-01"), *parse_iso_datetime("2024-02-28")),
            2 * 86400);
  // Quarter-second fractions are exact in binary, so 0.25 s on each side of midnight can be
  // compared with 0.5 without a tolerance.
  EXPECT_EQ(seconds_between(*parse_iso_datetime("2024-01-01T00:00:00.25"),
                            *parse_iso_datetime("2023-12-31T23:59:59.75")),
            0.5);
}

TEST(FormatDatetime, PadsEveryFieldToItsWidth) {
  EXPECT_EQ(format_datetime(at(2023, 7, 5, 9, 3, 1), "%Y_%m_%d %H:%M:%S 100%%"),
            "2023_07_05 09:03:01 100%");
  EXPECT_EQ(format_datetime(at(987, 1, 2), "%Y-%m-%d"), "0987-01-02");
  // An unsupported directive and a lone trailing percent sign both throw instead of being copied
  // to the output.
  EXPECT_THROW(format_datetime(at(2023, 1, 1), "%y"), std::invalid_argument);
  EXPECT_THROW(format_datetime(at(2023, 1, 1), "50%"), std::invalid_argument);
}

TEST(CalendarArithmetic, RoundTripsAndWeekdays) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days plus 7 leap days give 10957 for 1 January 2000; January and the leap
  // February add 60.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // The outer values are the first and last days of years 1 to 9999; 11016 is 29 February 2000,
  // and -1 checks days before the epoch.
  for (std::int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 11017LL, 2932896LL}) {
    const DateTime dt = civil_from_days(days);
    EXPECT_EQ(days_from_civil(dt.year, dt.month, dt.day), days) << days;
  }
  EXPECT_EQ(civil_from_days(-719162), at(1, 1, 1));
  EXPECT_EQ(civil_from_days(2932896), at(9999, 12, 31));
  // Weekdays count from Monday as 0 to Sunday as 6.
  EXPECT_EQ(weekday(2024, 5, 12), 6);   // a Sunday
  EXPECT_EQ(weekday(2023, 11, 23), 3);  // a Thursday
  EXPECT_EQ(weekday(1, 1, 1), 0);       // a Monday
  // Century years are leap only when divisible by 400, which separates 2000 from 1900.
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 2), 28);
}

}  // namespace
}  // namespace nimbrel
