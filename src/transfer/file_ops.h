// The organiser's file-system operations: existence tests that tell absence from
// failure, free names on collisions, and copies and moves that never leave a partial
// file under a final name nor lose a source.
//
// Failures throw FileError (common/file_status.h). A path holding a NUL
// character is refused (std::invalid_argument) before the system sees it cut short.
// Any thread may call these.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/file_status.h"

namespace nimbrel {

// True when any directory entry is at `path`, a broken link included: a name that
// must not be overwritten.
bool entry_at(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it; existing folders are fine.
void make_folders(const std::filesystem::path& folder);

// How many numbered names free_name tries before it gives up.
inline constexpr long FREE_NAME_TRIES = 10000;

// `dest` when nothing is there, else the first free "{stem}_{n}{suffix}" beside it,
// n = 1, 2, ...: IMG_1.jpg -> IMG_1_1.jpg, archive.tar.gz -> archive.tar_1.gz, scan -> scan_1.
// Throws std::runtime_error when the first FREE_NAME_TRIES numbered names are all taken.
// Names in `reserved` count as taken too (given out but not yet on the disk).
std::filesystem::path free_name(const std::filesystem::path& dest,
                                const std::set<std::filesystem::path>* reserved = nullptr);

// The n-th numbered form of `dest` that free_name gives out ("{stem}_{n}{suffix}").
std::filesystem::path numbered_name(const std::filesystem::path& dest, long n);

// How a copy is carried out beyond the defaults.
struct CopyOptions {
  // Flush the data to the disk before the rename into place.
  bool durable = false;
  // The temporary's name in dest's folder; empty: a fresh random name. A fixed name
  // lets a journal say beforehand which leftover to remove after a crash; a leftover
  // already at that name is replaced.
  std::string temporary_name;
  // When set, receives the MD5 (32 lower-case hex digits) of the bytes written.
  std::string* md5 = nullptr;
};

// A copy written under its temporary name in dest's folder and not yet in place: the
// first half of copy_file_safely, for callers that write many files and then make
// them durable and place them together. Writeback of the data starts as soon as it
// is written. Removes its temporary unless it was placed.
class StagedCopy {
 public:
  StagedCopy(const std::filesystem::path& source, const std::filesystem::path& dest,
             const CopyOptions& options = {});
  ~StagedCopy();
  StagedCopy(StagedCopy&&) noexcept;
  StagedCopy& operator=(StagedCopy&&) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  // Waits until the data and the file's attributes are on the disk.
  void flush();
  // Renames the temporary to `dest`, or to the next free name when one appears
  // meanwhile, never over anything; returns where it landed.
  std::filesystem::path place();

 private:
  struct Temp;
  std::unique_ptr<Temp> temp_;
  std::filesystem::path dest_;
};

// Makes a folder's entries (a rename or a new file in it) durable.
void sync_folder(const std::filesystem::path& folder);

// Copies the content, permission bits and access and modification times of the
// regular file `source` to a new file at `dest` (or at the next free name when one
// appears meanwhile). The data goes to a temporary name in dest's folder and is
// renamed into place only when complete, so a failure, a full disk included, leaves
// no partial file under a final name. Returns where the copy landed.
std::filesystem::path copy_file_safely(const std::filesystem::path& source,
                                       const std::filesystem::path& dest,
                                       const CopyOptions& options = {});

// Moves the regular file `source` to `dest` (or the next free name): a rename on one
// file system; across file systems a durable copy, and only then the source removed.
// Returns where the file landed. `options` apply to the copy across file systems.
std::filesystem::path move_file_safely(const std::filesystem::path& source,
                                       const std::filesystem::path& dest,
                                       const CopyOptions& options = {});

// Gives the regular file `source` a second name at `dest` (or the next free name), so
// that a move can put a file in place before its old name is removed: nothing is
// copied and nothing is ever replaced. Returns where it landed, or nothing when a
// hard link cannot be made there (another file system, or one without hard links);
// throws FileError for any other failure.
std::optional<std::filesystem::path> link_file(const std::filesystem::path& source,
                                               const std::filesystem::path& dest);

// Moves the regular file `source` to exactly `dest`, never to another name and never
// over anything at `dest`: false (and nothing moved) when `dest` is taken.
bool move_file_exactly(const std::filesystem::path& source, const std::filesystem::path& dest);

// MD5 of a file's bytes as 32 lower-case hex digits, read in chunks.
std::string md5_of_file(const std::filesystem::path& path);

// The temporary name a journalled copy to `dest` uses in dest's folder.
std::string temporary_name_for(const std::filesystem::path& dest);

}  // namespace nimbrel
