/*
 * Asks stat whether a path exists and sorts its errno into plain absence, answered with false, and
 * real failure, thrown as FileError.
 */
#include "common/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace nimbrel {

namespace {

std::string describe(int error_number, const std::string& path) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
         path + "'";
}

}  // namespace

FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error(describe(error_number, path)), errno_(error_number) {}

bool path_exists(const std::string& path) {
  // c_str() would end at the NUL, so stat would answer for a shorter, different path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) return false;
  throw FileError(errno, path);
}

}  // namespace nimbrel
