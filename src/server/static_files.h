// Files below the frontend directory, and nothing outside it: ".." and encoded dots,
// absolute paths and symbolic links that lead out all end in 404, as do folders.
#pragma once

#include <string>

#include "server/http_types.h"

namespace nimbrel {

// Serves `relative` (already percent-decoded) below services.frontend_dir.
Task<Response> serve_static(Services& services, const std::string& relative);

// The media type for a file name, by extension.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace nimbrel
