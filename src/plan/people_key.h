// The key of a plan's people entry: "__people__" + person name + "__" + source path.
// Plan generation writes these keys and plan execution reads them back; both go through
// the functions below, and the page's sourceOf in web/organise.js reads them by the same
// rule.
//
// A name and a path may both hold "__" (and "__/"), so the name is written with its "%"
// and "_" escaped as "%25" and "%5F": the first "__" after the prefix then always ends
// the name, whatever the person is called. A name without those two characters is
// written as it is.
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

// The source path inside a people key: what follows the first "__" after the prefix. A
// key without one yields all of its text after the prefix (which then fails as a source).
std::string people_key_source(std::string_view key);

// The source path of a plan entry: the key itself, or for a people entry the path
// the key carries after the person's name.
std::string plan_entry_source(const std::string& key);

}  // namespace nimbrel
