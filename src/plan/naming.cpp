#include "plan/naming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "plan/photo_dates.h"

namespace nimbrel {

std::optional<std::string> photo_date(const Json& photo) {
  for (const char* key : {"taken_at", "event_start"}) {
    auto it = photo.find(key);
    if (it != photo.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::string get_year(const std::optional<std::string>& date) {
  if (!date || date->empty()) return "Unknown";
  const auto d = read_calendar_date(*date);
  if (!d) return "Unknown";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", d->year);
  return buf;
}

std::string get_season(const std::optional<std::string>& date) {
  if (!date || date->empty()) return "Unknown";
  const auto d = read_calendar_date(*date);
  if (!d) return "Unknown";
  switch (d->month) {
    case 12:
    case 1:
    case 2:
      return "Winter";
    case 3:
    case 4:
    case 5:
      return "Spring";
    case 6:
    case 7:
    case 8:
      return "Summer";
    default:
      return "Fall";
  }
}

bool is_blurry(std::optional<double> quality, std::int64_t threshold) {
  // Score and threshold share the 0-100 scale the user sees on the page.
  return quality.has_value() && *quality < static_cast<double>(threshold);
}

namespace {

// Keeps the letters, the characters with a numeric value and the bytes of `extra`.
std::string keep_name_chars(std::string_view text, std::string_view extra) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;  // a byte that is no UTF-8 is no letter either
    const auto type = static_cast<UCharCategory>(u_charType(c));
    const bool letter = type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER;
    const bool numeric = u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    const bool kept = letter || numeric ||
                      (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
    if (kept) out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string safe(std::string_view text) { return keep_name_chars(text, "_-"); }

std::string people_folder_name(std::string_view name) {
  std::string kept = keep_name_chars(name, " _-");
  const auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "Unknown";
  const auto last = kept.find_last_not_of(' ');
  return kept.substr(first, last - first + 1);
}

std::string folder_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\') {
      out += '-';
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      out += ' ';  // a C1 control character, U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string name_suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

std::string build_batch_filename(const Json& photo, const std::vector<std::string>& people,
                                 const std::optional<std::string>& city, const std::string& season,
                                 std::int64_t counter) {
  std::string filename;
  if (auto it = photo.find("filename"); it != photo.end() && it->is_string())
    filename = it->get<std::string>();
  return build_batch_filename(filename, photo_date(photo), people, city, season, counter);
}

std::string build_batch_filename(const std::string& filename,
                                 const std::optional<std::string>& date,
                                 const std::vector<std::string>& people,
                                 const std::optional<std::string>& city, const std::string& season,
                                 std::int64_t counter) {
  const std::string base = filename.empty() ? "photo.jpg" : filename;
  std::string ext = name_suffix(base);
  if (ext.empty()) ext = ".jpg";
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }

  std::string date_part = "Unknown";
  if (date) {
    if (const auto d = read_calendar_date(*date)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->year, d->month, d->day);
      date_part = buf;
    }
  }
  char counter_text[32];
  std::snprintf(counter_text, sizeof counter_text, "%03lld", static_cast<long long>(counter));

  const bool has_city = city.has_value() && !city->empty();
  std::vector<std::string> parts{date_part};
  if (!people.empty()) parts.push_back(safe(people.front()));
  if (has_city) parts.push_back(safe(*city));
  if (people.empty() && !has_city) parts.push_back(season);
  parts.push_back(counter_text);

  std::string name;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!name.empty()) name += '_';
    name += part;
  }
  return name + ext;
}

namespace {

// Splits at "/" and keeps only components that name a child: empty, "." and ".."
// would collapse into or climb out of the folder they are joined to.
void append_levels(std::vector<std::string>& out, std::string_view text) {
  const std::size_t before = out.size();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const auto piece = text.substr(pos, slash - pos);
    if (!piece.empty() && piece != "." && piece != "..") out.emplace_back(piece);
    pos = slash + 1;
  }
  if (out.size() == before) out.emplace_back("Unknown");
}

}  // namespace

std::vector<std::string> dest_components(const std::string& year, const std::string& folder,
                                         const std::string& file_name, bool year_folders) {
  std::vector<std::string> parts;
  if (year_folders) append_levels(parts, year);
  append_levels(parts, folder);
  append_levels(parts, file_name);
  return parts;
}

std::string normalise_root(const std::string& root) {
  std::string out(root.starts_with('/') ? 1 : 0, '/');
  std::size_t pos = 0;
  while (pos <= root.size()) {
    auto slash = root.find('/', pos);
    if (slash == std::string::npos) slash = root.size();
    const auto piece = std::string_view(root).substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += piece;
    }
    pos = slash + 1;
  }
  return out;
}

std::string join_dest(const std::string& normalised_root,
                      const std::vector<std::string>& components) {
  std::string out = normalised_root;
  for (const auto& c : components) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

std::filesystem::path build_dest(const std::filesystem::path& root, const std::string& year,
                                 const std::string& folder, const std::string& file_name,
                                 bool year_folders) {
  return join_dest(normalise_root(root.string()),
                   dest_components(year, folder, file_name, year_folders));
}

}  // namespace nimbrel
