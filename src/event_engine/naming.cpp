/*
 * Builds event names from a date text and a category key, keeping no state between calls. Dated
 * names prefer the display label and fall back on title-casing the key, while undated names always
 * title-case the key. The same key can therefore read differently: food gives "Food_&_Dining" in a
 * dated name and "Food" in an undated one.
 */
#include "event_engine/naming.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/datetime.h"

namespace nimbrel {

const std::array<std::pair<std::string_view, std::string_view>, 31> CATEGORY_LABELS = {{
    {"beach", "Beach Trip"},
    {"mountain", "Mountain Trip"},
    {"city", "City Trip"},
    {"food", "Food & Dining"},
    {"birthday", "Birthday"},
    {"wedding", "Wedding"},
    {"family", "Family"},
    {"sport", "Sport"},
    {"travel", "Travel"},
    {"night", "Night Out"},
    {"nature", "Nature"},
    {"pets", "Pets"},
    {"portrait", "Portraits"},
    {"screenshot", "Screenshots"},
    {"document", "Documents"},
    {"car", "Cars"},
    {"baby", "Baby"},
    {"halloween", "Halloween"},
    {"christmas", "Christmas"},
    {"graduation", "Graduation"},
    {"concert", "Concert"},
    {"playground", "Playground"},
    {"snow", "Snow Day"},
    {"pool", "Pool Day"},
    {"school", "School"},
    {"new_year", "New Year"},
    {"easter", "Easter"},
    {"valentine", "Valentine's Day"},
    {"mothers_day", "Mother's Day"},
    {"fathers_day", "Father's Day"},
    {"thanksgiving", "Thanksgiving"},
}};

// The view points into a string literal, so it outlives the call.
std::optional<std::string_view> category_label(std::string_view key) {
  const auto it = std::find_if(CATEGORY_LABELS.begin(), CATEGORY_LABELS.end(),
                               [&](const auto& row) { return row.first == key; });
  if (it == CATEGORY_LABELS.end()) return std::nullopt;
  return it->second;
}

std::string title_case(std::string_view utf8) {
  // The root locale keeps names independent of the machine's language; Turkish rules, for one,
  // would capitalise i with a dot.
  const icu::Locale& root = icu::Locale::getRoot();
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString out;
  int32_t i = 0;
  while (i < text.length()) {
    // Characters outside the basic plane take two UTF-16 units, so the index advances by
    // U16_LENGTH; steps of one would split them.
    const UChar32 c = text.char32At(i);
    if (!u_isalpha(c)) {
      out.append(c);
      i += U16_LENGTH(c);
      continue;
    }
    int32_t end = i;
    while (end < text.length() && u_isalpha(text.char32At(end)))
      end += U16_LENGTH(text.char32At(end));
    // The whole run is lowered at once so that context rules (Greek final sigma) see
    // the run; full mappings may change lengths, so the first letter's lowered form
    // is cut off by its own length and replaced by its title-case form.
    icu::UnicodeString run(text, i, end - i);
    run.toLower(root);
    icu::UnicodeString first(c);
    // The lowered first letter can be longer than the original: U+0130 becomes i plus a combining
    // dot, two units, and both must be cut.
    const int32_t first_lower_length = icu::UnicodeString(c).toLower(root).length();
    // Title case differs from upper case for digraph letters such as ǆ, which becomes ǅ, not Ǆ.
    first.toTitle(nullptr, root, U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE);
    out.append(first).append(run, first_lower_length, run.length() - first_lower_length);
    i = end;
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

// "2023-07-15" with beach gives "2023_07_15_Beach_Trip".
std::string get_event_name(std::string_view category, std::string_view start_date) {
  const auto known = category_label(category);
  std::string label = known ? std::string(*known) : title_case(category);
  std::replace(label.begin(), label.end(), ' ', '_');
  const auto start = parse_iso_datetime(start_date);
  const std::string date_part = start ? format_datetime(*start, "%Y_%m_%d") : "Unknown_Date";
  return date_part + "_" + label;
}

std::string get_undated_event_name(std::string_view category) {
  return "Undated_" + title_case(category);
}

}  // namespace nimbrel
