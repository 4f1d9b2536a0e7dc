#include "transfer/file_ops.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/md5.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "plan/naming.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(const fs::path& folder, const std::string& fixed_name) {
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (!fixed_name.empty()) {
      path_ = (dir / fixed_name).string();
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {  // a leftover of an interrupted run
        ::unlink(path_.c_str());
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      }
      if (fd < 0) throw FileError(errno, path_);
      fd_ = UniqueFd(fd);
      return;
    }
    std::string name = dir / ".nimbrel-copy-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) throw FileError(errno, folder.string());
    path_ = buf.data();
    fd_ = UniqueFd(fd);
  }
  ~TempFile() {
    fd_.reset();
    if (!placed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_.close() != 0) throw FileError(errno, path_);
  }
  void placed() { placed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool placed_ = false;
};

// Renames without ever replacing what is at `to`: false when `to` is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw FileError(errno, to.string());
  // A file system without exclusive rename: a hard link refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP) throw FileError(errno, to.string());
  if (entry_at(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw FileError(errno, to.string());
  return true;
}

// Copies the bytes; with `md5`, through our own buffer so that they can be hashed.
void copy_data(int in, int out, off_t size, const std::string& dest, Md5* md5) {
  off_t left = size;
  bool kernel_copy = md5 == nullptr;
  while (kernel_copy && left > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
    } else if (n == 0) {
      break;  // the file shrank meanwhile; what follows reads to its end
    } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
               errno == EBADF) {
      kernel_copy = false;
    } else {
      throw FileError(errno, dest);
    }
  }
  // Plain reads and writes, also for whatever a growing file added.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, dest);
    }
    if (md5) md5->update(buf.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, dest);
      }
      done += w;
    }
  }
}

struct stat regular_file_status(const fs::path& source, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno, source.string());
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, source.string());
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("'" + source.string() + "' is not a regular file");
  return st;
}

// A path with a NUL in it would reach the system cut short at the NUL: refused instead.
void require_path_text(const fs::path& path) {
  if (!is_path_text(path.native()))
    throw std::invalid_argument("path " + std::string(NUL_IN_PATH) + ": '" + path.string() + "'");
}

}  // namespace

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open((folder.empty() ? fs::path(".") : folder).c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0) throw FileError(errno, folder.string());
}

bool entry_at(const fs::path& path) {
  require_path_text(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileError(errno, path.string());
}

void make_folders(const fs::path& folder) {
  require_path_text(folder);
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) throw FileError(errno, at.string());
  }
  // Something that is no folder on the way shows up as ENOTDIR one level deeper; only
  // the last level needs its own check.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw FileError(errno, folder.string());
  if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR, folder.string());
}

fs::path numbered_name(const fs::path& dest, long n) {
  const std::string name = dest.filename().string();
  const std::string suffix = name_suffix(name);
  std::string numbered = name.substr(0, name.size() - suffix.size());
  numbered += '_';
  numbered += std::to_string(n);
  numbered += suffix;
  return dest.parent_path() / numbered;
}

fs::path free_name(const fs::path& dest, const std::set<fs::path>* reserved) {
  const auto taken = [reserved](const fs::path& p) {
    return (reserved && reserved->contains(p)) || entry_at(p);
  };
  if (!taken(dest)) return dest;
  for (long n = 1; n <= FREE_NAME_TRIES; ++n) {
    fs::path candidate = numbered_name(dest, n);
    if (!taken(candidate)) return candidate;
  }
  throw std::runtime_error("No free name for '" + dest.string() + "' after " +
                           std::to_string(FREE_NAME_TRIES) + " tries");
}

struct StagedCopy::Temp : TempFile {
  using TempFile::TempFile;
};

StagedCopy::StagedCopy(const fs::path& source, const fs::path& dest, const CopyOptions& options)
    : dest_(dest) {
  require_path_text(source);
  require_path_text(dest);
  // O_NONBLOCK so that a named pipe given as source is refused instead of waited on.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) throw FileError(errno, source.string());
  const struct stat st = regular_file_status(source, in.get());
  ::fcntl(in.get(), F_SETFL, 0);

  temp_ = std::make_unique<Temp>(dest.parent_path(), options.temporary_name);
  std::optional<Md5> md5;
  if (options.md5) md5.emplace();
  copy_data(in.get(), temp_->fd(), st.st_size, dest.string(), md5 ? &*md5 : nullptr);
  if (::fchmod(temp_->fd(), st.st_mode & 07777) != 0) throw FileError(errno, dest.string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(temp_->fd(), times) != 0) throw FileError(errno, dest.string());
  // The disk starts on this file while the next ones are copied; flush() then waits
  // for what is left instead of writing everything at the end.
  ::sync_file_range(temp_->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (md5) *options.md5 = md5->hex();
}

StagedCopy::~StagedCopy() = default;
StagedCopy::StagedCopy(StagedCopy&&) noexcept = default;
StagedCopy& StagedCopy::operator=(StagedCopy&&) noexcept = default;

void StagedCopy::flush() {
  if (::fsync(temp_->fd()) != 0) throw FileError(errno, dest_.string());
}

fs::path StagedCopy::place() {
  temp_->close();
  fs::path target = dest_;
  while (!rename_no_replace(temp_->path(), target)) target = free_name(target);
  temp_->placed();
  return target;
}

fs::path copy_file_safely(const fs::path& source, const fs::path& dest,
                          const CopyOptions& options) {
  StagedCopy staged(source, dest, options);
  if (options.durable) staged.flush();
  fs::path target = staged.place();
  if (options.durable) sync_folder(target.parent_path());
  return target;
}

fs::path move_file_safely(const fs::path& source, const fs::path& dest,
                          const CopyOptions& options) {
  require_path_text(source);
  require_path_text(dest);
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw FileError(errno, source.string());
    regular_file_status(source, in.get());
  }
  fs::path target = dest;
  for (;;) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno == EEXIST) {
      target = free_name(target);
      continue;
    }
    if (errno == EXDEV) break;
    if (errno == EINVAL || errno == ENOSYS) {
      if (rename_no_replace(source, target)) return target;
      target = free_name(target);
      continue;
    }
    throw FileError(errno, source.string());
  }
  // Another file system: the source goes only once its copy is complete and on disk.
  CopyOptions durable = options;
  durable.durable = true;
  fs::path landed = copy_file_safely(source, target, durable);
  if (::unlink(source.c_str()) != 0) throw FileError(errno, source.string());
  return landed;
}

std::optional<fs::path> link_file(const fs::path& source, const fs::path& dest) {
  require_path_text(source);
  require_path_text(dest);
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw FileError(errno, source.string());
    regular_file_status(source, in.get());
  }
  fs::path target = dest;
  for (;;) {
    if (::link(source.c_str(), target.c_str()) == 0) return target;
    if (errno == EEXIST) {
      target = free_name(target);
      continue;
    }
    // Another file system, no hard links there, a file that may not be linked
    // (protected_hardlinks) or one with too many names already: the caller copies.
    if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)
      return std::nullopt;
    throw FileError(errno, target.string());
  }
}

bool move_file_exactly(const fs::path& source, const fs::path& dest) {
  require_path_text(source);
  require_path_text(dest);
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw FileError(errno, source.string());
    regular_file_status(source, in.get());
  }
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  if (errno == EINVAL || errno == ENOSYS) return rename_no_replace(source, dest);
  if (errno != EXDEV) throw FileError(errno, source.string());

  // Another file system: a durable copy under a temporary name, placed only at `dest`.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileError(errno, source.string());
  const struct stat st = regular_file_status(source, in.get());
  TempFile temp(dest.parent_path(), "");
  copy_data(in.get(), temp.fd(), st.st_size, dest.string(), nullptr);
  if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) throw FileError(errno, dest.string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(temp.fd(), times) != 0) throw FileError(errno, dest.string());
  if (::fsync(temp.fd()) != 0) throw FileError(errno, dest.string());
  temp.close();
  if (!rename_no_replace(temp.path(), dest)) return false;
  temp.placed();
  sync_folder(dest.parent_path());
  if (::unlink(source.c_str()) != 0) throw FileError(errno, source.string());
  return true;
}

std::string md5_of_file(const fs::path& path) {
  require_path_text(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileError(errno, path.string());
  regular_file_status(path, fd.get());
  ::fcntl(fd.get(), F_SETFL, 0);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5 md5;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path.string());
    }
    md5.update(buf.data(), static_cast<std::size_t>(n));
  }
  return md5.hex();
}

std::string temporary_name_for(const fs::path& dest) {
  return ".nimbrel-part-" + dest.filename().string();
}

}  // namespace nimbrel
