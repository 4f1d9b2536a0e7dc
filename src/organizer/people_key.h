// The key of a plan's people entry: "__people__" + person name + "__" + source path.
// Plan generation writes these keys and plan execution reads them back; both go through
// the functions below so that the two agree on names that themselves hold "__" (the
// page's sourceOf in web/organise.js reads them by the same rule).
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view PEOPLE_PREFIX = "__people__";

// The key of the people entry that copies `path` for the person `name`.
std::string people_key(std::string_view name, std::string_view path);

bool is_people_key(std::string_view key);

// The source path inside a people key. Catalogued paths are absolute, so the path starts
// after the first "__" that is followed by "/" (a name may hold "__" or end in "_");
// a key without one yields what follows the first "__", and a key without any separator
// all of its text after the prefix (which then fails as a source).
std::string people_key_source(std::string_view key);

}  // namespace nimbrel
