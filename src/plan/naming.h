// The small rules that turn a photo's facts into pieces of its place in the organised
// tree: year and season folders, the blur verdict, batch file names and destination
// paths. None of them touches the disk or the catalogue, and none reports a failure:
// an unreadable date or a missing value falls back to a fixed text.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbrel {

// The date a photo is filed under: its `taken_at` when non-empty, else its event's
// `event_start`; null when neither is there.
std::optional<std::string> photo_date(const Json& photo);

// "2023" for any readable ISO-8601 date or date-time, else "Unknown".
std::string get_year(const std::optional<std::string>& date);

// "Winter" (Dec-Feb), "Spring", "Summer", "Fall" by month alone, else "Unknown".
std::string get_season(const std::optional<std::string>& date);

// True when the 0-100 quality score lies below the threshold on the same scale.
// A photo that was never analysed (null score) is never blurry.
bool is_blurry(std::optional<double> quality, std::int64_t threshold);

// Keeps only Unicode letters, characters with a numeric value, "_" and "-", so a
// person or place can sit inside a file name: "Ana Marić" -> "AnaMarić".
std::string safe(std::string_view text);

// A person's folder in the people export: letters, digits, spaces, "_" and "-"
// kept, spaces trimmed at both ends, "Unknown" when nothing is left.
std::string people_folder_name(std::string_view name);

// A user-given or looked-up name (event, person, place) as one folder level: "/"
// and "\" become "-" and control characters a space, so a name never opens further
// levels nor hides a line break in a path; spaces at both ends are trimmed. The name
// stored in the catalogue stays as typed. "Christmas / Badnjak" -> "Christmas - Badnjak".
std::string folder_component(std::string_view name);

// {date}_{person or city or season}_{counter:03}{ext}, e.g. 2023-07-15_Ana_Split_012.jpg.
// `photo` needs `filename`, `taken_at` and `event_start`.
std::string build_batch_filename(const Json& photo, const std::vector<std::string>& people,
                                 const std::optional<std::string>& city, const std::string& season,
                                 std::int64_t counter);
// The same from the record's pieces: the file's own name (empty: "photo.jpg") and
// the photo date (see photo_date).
std::string build_batch_filename(const std::string& filename,
                                 const std::optional<std::string>& date,
                                 const std::vector<std::string>& people,
                                 const std::optional<std::string>& city, const std::string& season,
                                 std::int64_t counter);

// The components of a destination below the output root: [year /] folder levels /
// file name. A "/" in the folder opens a further level. Names that come from users
// (events, people) or from the geocoder may be absolute or hold "." and ".."
// components; those are dropped so that every destination stays below the root, and
// a piece left empty becomes "Unknown".
std::vector<std::string> dest_components(const std::string& year, const std::string& folder,
                                         const std::string& file_name, bool year_folders);

// The output root in its normalised text form: repeated separators and "."
// components dropped, no trailing separator ("" stays "").
std::string normalise_root(const std::string& root);

// `root` joined with `components` in normalised text form, "/" between components.
std::string join_dest(const std::string& normalised_root,
                      const std::vector<std::string>& components);

// root / [year /] folder / file name, normalised (see dest_components).
std::filesystem::path build_dest(const std::filesystem::path& root, const std::string& year,
                                 const std::string& folder, const std::string& file_name,
                                 bool year_folders);

// The suffix of a final name: from its last dot, unless that dot is the first or the
// last character; otherwise empty. "a.tar.gz" -> ".gz", ".hidden" -> "", "scan" -> "".
std::string name_suffix(std::string_view name);

}  // namespace nimbrel
