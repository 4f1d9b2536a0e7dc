// How folders are compared where the user's files are at stake: lexically normal paths,
// a folder inside another, and a folder both as written and with its links followed, so
// that a link is no way around a check.
//
// Pure functions over paths (the resolved form looks at the disk); any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace nimbrel {

// `path` without a trailing separator ("/a/b/" -> "/a/b"); "/" stays "/".
std::filesystem::path without_trailing_separator(std::filesystem::path path);

// `inner` is `outer` or lies below it; both lexically normal and absolute.
bool folder_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The lexically normal form of `path` and, where it resolves and differs, the form with
// links followed.
std::vector<std::filesystem::path> folder_forms(const std::filesystem::path& path);

}  // namespace nimbrel
