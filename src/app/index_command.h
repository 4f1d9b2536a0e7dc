// `nimbrel index FOLDER`: the command-line entry point that indexes a library without
// the service (see index_library.h), with the service's flags for the catalogue, the
// models and the decode budget.
#pragma once

#include <filesystem>

namespace nimbrel {

// argv[0] is "index". Returns the exit status: 0 when every stage ran, 1 with the reason
// on standard error when one failed, 130 when stopped by Ctrl-C (run it again to go on).
int index_command(int argc, char** argv, const std::filesystem::path& default_db);

}  // namespace nimbrel
