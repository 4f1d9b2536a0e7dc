/*
 * Stores each thumbnail as a file made of a header and the JPEG bytes, in a folder named by the
 * hash of the source path. Callers take a stamp of the source first and pass it to both reading
 * and writing, since it is part of the entry's name. Reading refreshes an entry's modification
 * time, which eviction later uses as its order of last use. A running byte count, filled from disk
 * at the first write, decides when eviction walks the folders.
 */
#include "server/thumb_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/unique_fd.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The version counts up whenever thumbnails are made differently: entries of an older
// version miss and are overwritten (2: turned upright and converted to sRGB).
constexpr const char* ENTRY_MAGIC = "NIMBREL-THUMB 2\n";
constexpr const char* ENTRY_SUFFIX = ".jpg";

// FNV-1a: a hash that is the same in every build and every run, for folder names.
std::uint64_t stable_hash(const std::string& text) {
  std::uint64_t h = 1469598103934665603ULL;
  // Read as unsigned char so that bytes above 127 are not sign-extended; otherwise folder names
  // would depend on the platform's char type.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Fills from the right, so short values keep leading zeros and digits beyond the width are
// dropped: hex(5, 2) gives "05".
std::string hex(std::uint64_t v, int digits) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[v & 15];
  return out;
}

std::string header_for(const std::string& path) { return ENTRY_MAGIC + path + "\n"; }

// Reads a whole small file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& file, struct stat& st) {
  const UniqueFd owner(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owner.valid()) return std::nullopt;
  const int fd = owner.get();
  std::optional<std::string> out;
  // The facts come from the open descriptor, so size and time belong to the very file being read
  // even if a rename replaces its name meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the expected size, or a read error, leaves `got` short, and the caller
      // gets nothing rather than part of a file.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == data.size()) out = std::move(data);
  }
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  // One write may take fewer bytes than asked, so the rest is offered again until nothing is left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A temporary name no other writer, thread or process, uses at the same time.
std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  // The leading dot keeps is_entry from counting the file as a thumbnail, and the ".tmp-" prefix
  // is what count_existing looks for when it clears leftovers.
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool is_entry(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return name.size() > 4 && name.ends_with(ENTRY_SUFFIX) && name[0] != '.';
}

// Says once per process that the cache gave way, and why, without filling the log.
void report_once(const std::string& what) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::cout << "[Nimbrel] Thumbnail cache skipped: " << what << std::endl;
}

}  // namespace

ThumbCache::ThumbCache(fs::path dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {}

std::optional<FileStamp> ThumbCache::stamp_of(const std::string& path) {
  // stat follows links, so a linked photo is stamped with the size and time of its target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

fs::path ThumbCache::folder_of(const std::string& path) const {
  const std::uint64_t h = stable_hash(path);
  // The top byte of the hash spreads the folders over at most 256 parents; a hash starting with ab
  // lands in ab/ab followed by its other 14 digits.
  return dir_ / hex(h >> 56, 2) / hex(h, 16);
}

// Size 1000, modification time 5 and box side 400 give "1000-5-400.jpg". put() matches on the
// first two parts, so their order and dashes must stay in step with it.
std::string ThumbCache::entry_name(const FileStamp& stamp, int size) {
  return std::to_string(stamp.size) + "-" + std::to_string(stamp.mtime_ns) + "-" +
         std::to_string(size) + ENTRY_SUFFIX;
}

std::optional<std::string> ThumbCache::get(const std::string& path, const FileStamp& stamp,
                                           int size) {
  const fs::path file = folder_of(path) / entry_name(stamp, size);
  struct stat st {};
  std::optional<std::string> data = read_file(file, st);
  if (!data) return std::nullopt;
  const std::string header = header_for(path);
  // Data shorter than the header compares unequal too, so a truncated or older entry is a plain
  // miss.
  if (data->compare(0, header.size(), header) != 0) return std::nullopt;
  // Marks the entry as recently used for eviction; at most once a minute per entry.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::duration_cast<std::chrono::seconds>(now).count() - st.st_mtim.tv_sec > 60)
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  data->erase(0, header.size());
  return data;
}

bool ThumbCache::put(const std::string& path, const FileStamp& stamp, int size,
                     const std::string& jpeg) {
  // Runs before this entry is written, so the walk cannot count it a second time; other threads
  // wait here until the count is done.
  std::call_once(counted_, [this] { count_existing(); });
  const fs::path folder = folder_of(path);
  const std::string name = entry_name(stamp, size);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    report_once(ec.message());
    return false;
  }
  // Thumbnails of the file as it was before a change are of no further use.
  const std::string current =
      std::to_string(stamp.size) + "-" + std::to_string(stamp.mtime_ns) + "-";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Entries of the current stamp at other box sides stay. The dash that ends the prefix keeps
    // time 12 from matching time 123.
    if (!is_entry(*it) || it->path().filename().string().starts_with(current)) continue;
    std::error_code ignored;
    const auto stale = it->file_size(ignored);
    if (fs::remove(it->path(), ignored) && !ignored)
      bytes_ -= std::min<std::uint64_t>(stale, bytes_);
  }

  const fs::path temp = folder / temporary_name();
  // O_EXCL makes the open fail if the name already exists, instead of writing into another
  // writer's file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    report_once(std::strerror(errno));
    return false;
  }
  const std::string header = header_for(path);
  bool ok = write_all(fd, header.data(), header.size()) && write_all(fd, jpeg.data(), jpeg.size());
  const int write_errno = errno;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = (::close(fd) == 0) && ok;
  // Both names are in one folder, hence on one file system, where rename replaces an older entry
  // in a single step.
  if (ok && ::rename(temp.c_str(), (folder / name).c_str()) != 0) ok = false;
  if (!ok) {
    report_once(std::strerror(write_errno ? write_errno : errno));
    ::unlink(temp.c_str());
    return false;
  }
  bytes_ += header.size() + jpeg.size();
  evict_if_needed();
  return true;
}

void ThumbCache::forget(const std::string& path) {
  const fs::path folder = folder_of(path);
  std::error_code ec;
  std::uint64_t freed = 0;
  // Sizes are added up before the removal, because they cannot be read afterwards.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_entry(*it)) freed += it->file_size(ignored);
  }
  fs::remove_all(folder, ec);
  if (!ec) bytes_ -= std::min<std::uint64_t>(freed, bytes_);
}

std::uint64_t ThumbCache::bytes() const { return bytes_; }

void ThumbCache::count_existing() {
  std::uint64_t total = 0;
  std::error_code ec;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    if (is_entry(*it)) {
      total += it->file_size(ignored);
    } else if (it->path().filename().string().starts_with(".tmp-") &&
               it->last_write_time(ignored) < hour_ago) {
      // Left by a writer that died mid-write; no live writer keeps a name this long.
      fs::remove(it->path(), ignored);
    }
  }
  bytes_ += total;
}

void ThumbCache::evict_if_needed() {
  if (bytes_ <= max_bytes_) return;
  // One eviction at a time; writers that find it busy carry on.
  std::unique_lock lock(evicting_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  struct Item {
    fs::file_time_type used;
    std::uint64_t size;
    fs::path file;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e1, e2, e3;
    if (!it->is_regular_file(e1) || !is_entry(*it)) continue;
    Item item{it->last_write_time(e2), it->file_size(e3), it->path()};
    // An entry that vanished between the listing and these queries is left out.
    if (e2 || e3) continue;
    total += item.size;
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.used < b.used; });
  // Dividing first avoids overflow for large bounds and rounds down: a bound of 103 gives 80.
  // Stopping below the bound spares the next writes another walk.
  const std::uint64_t target = max_bytes_ / 5 * 4;
  for (const Item& item : items) {
    if (total <= target) break;
    std::error_code ignored;
    if (fs::remove(item.file, ignored)) total -= item.size;
  }
  bytes_ = total;
}

}  // namespace nimbrel
