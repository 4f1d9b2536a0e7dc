/*
 * Writes and reads the saved index as one checksummed stream of 8-byte-padded parts, and handles
 * float rows at given offsets in a second file. Writing flushes the rows file first, streams the
 * header and parts into a temporary file through put, appends the running sum, then renames it
 * into place. Reading takes the parts through get in the same order and holds the header's counts
 * to the file's size before allocating. It then compares the sums, unpacks the stamps and opens
 * the rows file to check each place. Both sides share one part order and one way of feeding the
 * checksum, so they must change together.
 */
#include "search/saved_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace nimbrel {
namespace {

constexpr std::array<char, 8> MAGIC = {'N', 'M', 'B', 'S', 'R', 'C', 'H', '\0'};
// A copy with another number is refused, so a change to the header, the order of the parts or the
// checksum needs a new one here.
constexpr std::uint32_t VERSION = 2;

// The fixed part of the header, then the highest stamp's text.
struct Header {
  // The struct goes to disk as raw bytes. The two 32-bit fields sit together so that the 64-bit
  // ones stay aligned with no gaps, 72 bytes in all.
  std::array<char, 8> magic{};
  std::uint32_t version = 0;
  std::uint32_t dim = 0;
  std::uint64_t rows = 0;
  std::uint64_t stamp_bytes = 0;  // the stamps part, before its padding
  std::uint64_t stamps = 0;
  std::uint64_t at_watermark = 0;
  std::int64_t last_top_id = 0;
  std::int64_t highest_id = 0;
  std::uint64_t watermark_bytes = 0;
};

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, while 0 and 16 stay as they are.
std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// A running hash of 8-byte words; every part is fed whole and padded with zeros, so the
// writer and the reader feed the same words.
class Checksum {
 public:
  void add(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      mix(word);
    }
    // The last 1 to 7 bytes go into a zeroed word, which equals feeding the zero padding. For n =
    // 13 that is one full word, then 5 bytes and 3 zeros.
    if (i < n) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, n - i);
      mix(word);
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(std::uint64_t word) {
    // The multiplier is odd, so this step and the shift below can both be undone: two inputs that
    // differ in a single word never end in the same sum. The order of the words counts too.
    h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ULL;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_ = 0x243F6A8885A308D3ULL;
};

bool pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // The offset is passed with each call, so the descriptor's own position is neither used nor
    // moved. A short write goes on from where it stopped.
    const ssize_t done = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    at += static_cast<std::uint64_t>(done);
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool pread_all(int fd, void* data, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t done = ::pread(fd, p, n, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes were read, which counts as a failure just as an
    // error does.
    if (done <= 0) return false;
    p += done;
    at += static_cast<std::uint64_t>(done);
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t done = ::read(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// Writes one part and its padding, and feeds both to the checksum.
bool put(int fd, Checksum& sum, const void* data, std::size_t n) {
  static constexpr std::array<char, 8> ZEROS{};
  const std::size_t pad = padded(n) - n;
  // The sum takes the data alone, since add fills up the last word with zeros itself. The pad is 0
  // to 7 bytes, so ZEROS is long enough.
  sum.add(data, n);
  return write_all(fd, data, n) && write_all(fd, ZEROS.data(), pad);
}

// Reads one part and skips its padding, feeding the checksum as the writer did.
bool get(int fd, Checksum& sum, void* data, std::size_t n) {
  std::array<char, 8> pad{};
  if (!read_all(fd, data, n) || !read_all(fd, pad.data(), padded(n) - n)) return false;
  sum.add(data, n);
  return true;
}

}  // namespace

std::filesystem::path rows_file_of(const std::filesystem::path& search_file) {
  std::filesystem::path file = search_file;
  // Appended to the whole name, not put in place of an extension: "a.bin" gives "a.bin.rows".
  file += ".rows";
  return file;
}

std::uint64_t row_sum(std::span<const float> values) {
  Checksum sum;
  sum.add(values.data(), values.size_bytes());
  return sum.value();
}

bool write_row(int rows, std::span<const float> values, std::uint64_t at) {
  return pwrite_all(rows, values.data(), values.size_bytes(), at);
}

bool read_row(int rows, std::uint64_t at, std::uint64_t sum, std::span<float> values) {
  // NO_ROW is tested first so that it is never used as an offset. The size of values decides how
  // many bytes are read and summed, so it must be the size the row was written with.
  return at != NO_ROW && pread_all(rows, values.data(), values.size_bytes(), at) &&
         row_sum(values) == sum;
}

bool write_saved_index(const std::filesystem::path& file, const SavedIndexView& index, int rows) {
  std::string stamps;
  stamps.reserve(index.stamps->size() * 28);
  // Each record is an 8-byte id, a 4-byte length and the text, with no padding between records.
  // The map's order is arbitrary, and the reader does not depend on it. The view's stamps pointer
  // must be set.
  for (const auto& [id, stamp] : *index.stamps) {
    const auto length = static_cast<std::uint32_t>(stamp.size());
    stamps.append(reinterpret_cast<const char*>(&id), sizeof id);
    stamps.append(reinterpret_cast<const char*>(&length), sizeof length);
    stamps.append(stamp);
  }
  Header h;
  h.magic = MAGIC;
  h.version = VERSION;
  h.dim = static_cast<std::uint32_t>(index.dim);
  h.rows = index.ids.size();
  h.stamp_bytes = stamps.size();
  h.stamps = index.stamps->size();
  h.at_watermark = index.at_watermark;
  h.last_top_id = index.last_top_id;
  h.highest_id = index.highest_id;
  h.watermark_bytes = index.watermark.size();

  // The rows the copy names are on disk before the copy is.
  if (rows >= 0 && ::fsync(rows) != 0) return false;
  std::filesystem::path temp = file;
  temp += ".tmp";
  bool ok = false;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    Checksum sum;
    // The order here is the file format, and read_saved_index repeats it. The chain stops at the
    // first part that fails.
    ok = put(fd.get(), sum, &h, sizeof h) &&
         put(fd.get(), sum, index.watermark.data(), index.watermark.size()) &&
         put(fd.get(), sum, stamps.data(), stamps.size()) &&
         put(fd.get(), sum, index.ids.data(), index.ids.size_bytes()) &&
         put(fd.get(), sum, index.scales.data(), index.scales.size_bytes()) &&
         put(fd.get(), sum, index.at.data(), index.at.size_bytes()) &&
         put(fd.get(), sum, index.sums.data(), index.sums.size_bytes()) &&
         put(fd.get(), sum, index.codes.data(), index.codes.size());
    // Taken after the last part and written without put, as the sum cannot include itself.
    const std::uint64_t total = sum.value();
    // Flushed before the rename, so a crash leaves the old file or the whole new one.
    ok = ok && write_all(fd.get(), &total, sizeof total) && ::fsync(fd.get()) == 0 &&
         fd.close() == 0;
  }
  // The descriptor is closed by now, and the temporary file lies in the same folder, so the rename
  // swaps the copy in one step.
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts once the folder is flushed too.
  UniqueFd folder(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is not looked at: the new copy is already in place under its name, so the save
  // counts as done.
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

bool read_saved_index(const std::filesystem::path& file, SavedIndex& out, UniqueFd& rows,
                      std::uint64_t& rows_end) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Checksum sum;
  Header h;
  if (!get(fd.get(), sum, &h, sizeof h) || h.magic != MAGIC || h.version != VERSION) return false;
  // Every size is checked against the file's own before anything is allocated, so a
  // damaged count cannot ask for more memory than the file could hold.
  const std::uint64_t most = size;
  // The checksum can only be compared once everything is read, so until then the counts are held
  // to what the file could contain: at least 8 bytes for a row and 12 for a stamp. These bounds
  // also keep the sum below from wrapping.
  if (h.watermark_bytes > most || h.stamp_bytes > most || h.rows > most / 8 ||
      h.stamps > most / 12 || (h.rows > 0 && h.dim == 0) || h.dim > most)
    return false;
  // If rows * dim wrapped around 64 bits, dividing by rows would not give dim back.
  if (h.rows > 0 && h.rows * h.dim / h.rows != h.dim) return false;
  // With 3 rows of dim 5, a 10-byte watermark and 60 bytes of stamps: 72 + 16 + 64 + 24 + 16 + 48
  // + 16 + 8 = 264. The 16 bytes a row are its place and its sum.
  const std::uint64_t expected = padded(sizeof h) + padded(h.watermark_bytes) +
                                 padded(h.stamp_bytes) + h.rows * 8 + padded(h.rows * 4) +
                                 h.rows * 16 + padded(h.rows * h.dim) + 8;
  if (expected != size) return false;

  std::string stamps(h.stamp_bytes, '\0');
  out.watermark.assign(h.watermark_bytes, '\0');
  out.ids.resize(h.rows);
  out.scales.resize(h.rows);
  out.at.resize(h.rows);
  out.sums.resize(h.rows);
  out.codes.resize(h.rows * h.dim);
  std::uint64_t total = 0;
  if (!get(fd.get(), sum, out.watermark.data(), out.watermark.size()) ||
      !get(fd.get(), sum, stamps.data(), stamps.size()) ||
      !get(fd.get(), sum, out.ids.data(), out.ids.size() * sizeof(std::int64_t)) ||
      !get(fd.get(), sum, out.scales.data(), out.scales.size() * sizeof(float)) ||
      !get(fd.get(), sum, out.at.data(), out.at.size() * sizeof(std::uint64_t)) ||
      !get(fd.get(), sum, out.sums.data(), out.sums.size() * sizeof(std::uint64_t)) ||
      !get(fd.get(), sum, out.codes.data(), out.codes.size()) ||
      !read_all(fd.get(), &total, sizeof total) || total != sum.value())
    return false;

  out.dim = h.dim;
  out.at_watermark = h.at_watermark;
  out.last_top_id = h.last_top_id;
  out.highest_id = h.highest_id;
  out.stamps.clear();
  out.stamps.reserve(h.stamps);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < h.stamps; ++i) {
    std::int64_t id = 0;
    std::uint32_t length = 0;
    // at never passes the end of stamps, so the subtraction cannot wrap. Comparing what is left,
    // instead of adding to at, holds for any length.
    if (stamps.size() - at < sizeof id + sizeof length) return false;
    std::memcpy(&id, stamps.data() + at, sizeof id);
    std::memcpy(&length, stamps.data() + at + sizeof id, sizeof length);
    at += sizeof id + sizeof length;
    if (stamps.size() - at < length) return false;
    out.stamps.emplace(id, stamps.substr(at, length));
    at += length;
  }
  // A repeated id is not inserted twice, so it shows up here as a smaller map. Bytes left over
  // after the last record are refused as well.
  if (at != stamps.size() || out.stamps.size() != h.stamps) return false;
  // A stamp without a row is accepted, but not a row without a stamp. Repeated row ids are caught
  // later, in EmbeddingIndex::load.
  for (const std::int64_t id : out.ids) {
    if (!out.stamps.contains(id)) return false;
  }

  // The rows file must hold every row the copy names; what they hold is checked row by
  // row as they are read.
  const std::filesystem::path rows_path = rows_file_of(file);
  // Opened without O_CREAT, so a missing rows file fails the read, and for writing too, because
  // new rows are appended from rows_end.
  rows = UniqueFd(::open(rows_path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat rows_st {};
  if (!rows.valid() || ::fstat(rows.get(), &rows_st) != 0) return false;
  rows_end = static_cast<std::uint64_t>(rows_st.st_size);
  const std::uint64_t row_bytes = std::uint64_t{h.dim} * sizeof(float);
  for (const std::uint64_t place : out.at) {
    // The first comparison keeps the subtraction from wrapping. With dim 4 a row takes 16 bytes:
    // in a 48-byte file place 32 passes, and 40 fails with 8 bytes left. NO_ROW passes, as such a
    // row is scored from the catalogue.
    if (place != NO_ROW && (place > rows_end || rows_end - place < row_bytes)) return false;
  }
  return true;
}

}  // namespace nimbrel
