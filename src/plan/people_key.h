// The keys of a plan's entries. A main entry's key is its source path. Two kinds of key
// carry more than a path:
//  - a people entry: "__people__" + person name + "__" + source path;
//  - a companion entry (a file that travels with a main file: a Live Photo's video, a
//    RAW, a sidecar): "__with__" + the main file's path + "__" + the companion's path.
//    Execution carries a main entry and its companions out as one unit.
// Plan generation writes these keys and plan execution reads them back; both go through
// the functions below, and the page is told each such entry's source with the plan.
//
// A name and a path may both hold "__" (and "__/"), so the text before the separating
// "__" is written with its "%" and "_" escaped as "%25" and "%5F": the first "__" after
// the prefix then always ends it, whatever the person or the main file is called. A text
// without those two characters is written as it is.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view PEOPLE_PREFIX = "__people__";
inline constexpr std::string_view COMPANION_PREFIX = "__with__";

// The key of the people entry that copies `path` for the person `name`.
std::string people_key(std::string_view name, std::string_view path);

bool is_people_key(std::string_view key);

// The source path inside a people key: what follows the first "__" after the prefix. A
// key without one yields all of its text after the prefix (which then fails as a source).
std::string people_key_source(std::string_view key);

// The key of the companion entry that carries `path` along with the main file `main`.
std::string companion_key(std::string_view main, std::string_view path);

bool is_companion_key(std::string_view key);

// The main file's path inside a companion key; empty when the key has no separator.
std::string companion_key_main(std::string_view key);

// The source path of a plan entry: the key itself, or for a people entry the path
// the key carries after the person's name, or for a companion entry the companion's path.
std::string plan_entry_source(const std::string& key);

}  // namespace nimbrel
