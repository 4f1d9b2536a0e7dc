// Folders that are no one's photo library and no place for an organised tree: the whole
// file system, the system's own folders, the folders that only hold other folders
// (/home, /mnt, ...) and a home folder itself. A scan there would catalogue the
// system; an output tree there would mix the user's photos with it, and its journal
// would speak for every run below.
//
// Pure functions over paths (a look at $HOME and at links on the way); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// Why an absolute folder may not receive an organised tree, or nothing.
std::optional<std::string> protected_output_folder(const std::filesystem::path& folder);

// Why an absolute folder may not be scanned as a photo library, or nothing: the whole
// file system and the system's own folders (a home folder may hold photos anywhere).
std::optional<std::string> protected_scan_folder(const std::filesystem::path& folder);

}  // namespace nimbrel
