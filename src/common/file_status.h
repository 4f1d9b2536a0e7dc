// Asking the file system whether something is there, telling absence from failure.
//
// Failures throw FileError, whose message names the failure and the path, in the form
// "[Errno 2] No such file or directory: '/photos/a.jpg'". Any thread may call these.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbrel {

class FileError : public std::runtime_error {
 public:
  FileError(int error_number, const std::string& path);
  int error_number() const { return errno_; }

 private:
  int errno_;
};

// True when something exists at `path`, following links. Absence (a missing path or
// folder on the way, a component that is no folder, a broken or looping link, a name
// with a NUL byte) gives false; any other failure, such as a folder that may not be
// searched, throws FileError.
bool path_exists(const std::string& path);

}  // namespace nimbrel
