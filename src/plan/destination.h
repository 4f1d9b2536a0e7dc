// Where a plan may put its files: the checks that plan generation and plan execution
// both make on an output folder, so that a plan the page shows as ready is one that
// execution accepts, and both refuse with the same words.
//
// Pure functions that look at the file system (stat, resolving links); call them on
// the worker pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbrel {

// A folder text in lexically normal form without a trailing separator; nothing is
// resolved.
std::filesystem::path normal_folder(const std::string& text);

// Why `plan` must not be carried out into the absolute, normal folder `root`, or
// nothing: `root` is a folder no organised tree may go into (the whole file system, a
// system folder, a home folder itself: see common/protected_folders.h); `root` is a
// file; with `root_given`, a destination lies outside it; `root` holds the catalogue
// file; or `root` lies inside, is, or holds a folder holding photos of the plan, where
// the new tree would be scanned as photos of its own or mixed with them: the folder of
// any of its sources, or a scanned folder (of `scanned`) holding one. Links are followed
// as well as read as written, so a link to the photos is no way around the check.
std::optional<std::string> plan_destination_problem(const Json& plan,
                                                    const std::filesystem::path& root,
                                                    bool root_given,
                                                    const std::vector<std::string>& scanned,
                                                    const std::filesystem::path& catalogue_file);

// The words for a destination that is no absolute path, at plan generation and at
// execution alike.
std::string relative_destination_message(const std::string& text);

}  // namespace nimbrel
