// Thumbnails kept on disk beside the catalogue, so that a thumbnail asked for a second
// time is a file read instead of a decode.
//
// An entry is keyed by the photo's path, the file's size and modification time, and the
// requested box side: a file changed on disk gets new thumbnails, and the stale ones of
// that path are dropped when the first new one is written. Entries of one path share a
// folder, so forgetting a deleted photo removes them all. Each entry starts with a line
// naming its source path, checked on every read, so a clash of the path hash can never
// serve another photo's picture.
//
// Writers never expose half a file: an entry is written to a private temporary name and
// renamed into place, which also makes several writers of one entry (threads or
// processes) harmless. The cache is bounded: past `max_bytes` the least recently used
// entries are removed until it is at four fifths of the bound. Any failure of the cache
// (full disk, no permission, a vanished folder) only makes it give way: get() misses,
// put() drops the entry, and the thumbnail is still made and served.
//
// All functions may be called from any thread at once (they run on the worker pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace nimbrel {

// The facts of a source file that decide whether a cached thumbnail is still its own.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

class ThumbCache {
 public:
  static constexpr std::uint64_t DEFAULT_MAX_BYTES = std::uint64_t{512} << 20;

  ThumbCache(std::filesystem::path dir, std::uint64_t max_bytes = DEFAULT_MAX_BYTES);

  const std::filesystem::path& dir() const { return dir_; }

  // The stamp of the file now on disk at `path`; nothing when it cannot be read.
  static std::optional<FileStamp> stamp_of(const std::string& path);

  // The cached JPEG for `path` in the state `stamp`, at box side `size`; nothing on a miss.
  std::optional<std::string> get(const std::string& path, const FileStamp& stamp, int size);
  // Stores a JPEG made from `path` while it was in the state `stamp`. Returns whether
  // the entry is now on disk.
  bool put(const std::string& path, const FileStamp& stamp, int size, const std::string& jpeg);
  // Removes every entry of `path`.
  void forget(const std::string& path);

  // Bytes the entries take, as this process has counted them.
  std::uint64_t bytes() const;

 private:
  std::filesystem::path folder_of(const std::string& path) const;
  static std::string entry_name(const FileStamp& stamp, int size);
  // Counts the entries on disk once, before the first write.
  void count_existing();
  void evict_if_needed();

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  std::atomic<std::uint64_t> bytes_{0};
  std::once_flag counted_;
  std::mutex evicting_;
};

}  // namespace nimbrel
