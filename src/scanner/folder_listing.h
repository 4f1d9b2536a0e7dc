// The listing half of a folder scan: which files below a folder count as photos, videos
// or camera RAW files.
//
// Blocking file-system work; call it from a worker thread, not from the loop.
#pragma once

#include <string>
#include <vector>

namespace nimbrel {

// Every entry at any depth below `folder_path` whose name has a supported image, video or
// camera RAW suffix (a RAW beside a picture of its name left out: it travels with that), as path
// text (the folder text joined with the entry's relative path). The order is the file system's,
// never sorted: a directory's own entries first, then its subdirectories depth first. Names
// starting with a dot are included; what an entry is (file, directory, link) does not matter for
// the name test. Symbolic links to directories are not followed. A directory that cannot be read
// for lack of permission is passed over with everything below it; a `folder_path` that is no
// directory lists nothing. Any other failure (a directory vanishing midway) throws
// std::runtime_error.
std::vector<std::string> list_image_files(const std::string& folder_path);

}  // namespace nimbrel
