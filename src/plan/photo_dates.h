// Reading the calendar date out of a photo's date text, for the year and season
// folders and the date part of batch names. The one place where the organiser turns
// date text into a date.
#pragma once

#include <optional>
#include <string_view>

namespace nimbrel {

struct CalendarDate {
  int year;
  int month;
  int day;
};

// The date of an ISO-8601 date or date-time text (2023-07-15, 2023-07-15T10:20:00,
// with fractions or a zone offset); null when the text is no valid date.
std::optional<CalendarDate> read_calendar_date(std::string_view text);

}  // namespace nimbrel
