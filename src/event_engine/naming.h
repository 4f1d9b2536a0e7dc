// Event names: "{YYYY}_{MM}_{DD}_{Label}" from the start date and the category's display
// label, spaces in the label written as underscores ("2023_07_15_Food_&_Dining").
// Events without any dated photo are "Undated_" plus the category key in title case.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

// Display label of every scene and holiday key; "misc" has none.
extern const std::array<std::pair<std::string_view, std::string_view>, 31> CATEGORY_LABELS;
std::optional<std::string_view> category_label(std::string_view key);

// Every run of letters (Unicode general category L*) starts upper (title) case and
// goes on lower case; other characters stay: "new_year" -> "New_Year",
// "žuti_ĐAK" -> "Žuti_Đak". Invalid UTF-8 bytes become U+FFFD.
std::string title_case(std::string_view utf8);

// The name of an event that starts at `start_date` (an ISO-8601 text); a start that
// does not read gives the date part "Unknown_Date".
std::string get_event_name(std::string_view category, std::string_view start_date);

// The name of the event of undated photos.
std::string get_undated_event_name(std::string_view category);

}  // namespace nimbrel
