// The compact copy of the embedding index as a file: a header, every photo's stamp, then
// the ids, scales, float-row places and float-row sums and the codes of the rows, each
// part padded to 8 bytes, and a checksum of all of it last. The float rows themselves are
// in a second file, appended to as rows are read and never rewritten in place (a fresh
// or compacted one replaces it by rename), so the rows a saved copy names stay where it
// says. Both hold this machine's byte order: they are caches, rebuilt from the catalogue
// whenever they do not read back exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "search/embedding_index.h"

namespace nimbrel {
namespace {

constexpr std::array<char, 8> MAGIC = {'N', 'M', 'B', 'S', 'R', 'C', 'H', '\0'};
constexpr std::uint32_t VERSION = 2;

// The fixed part of the header, then the highest stamp's text.
struct Header {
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
    if (i < n) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, n - i);
      mix(word);
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(std::uint64_t word) {
    h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ULL;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_ = 0x243F6A8885A308D3ULL;
};

// The sum of one float row, kept in memory and in the saved copy.
std::uint64_t row_sum(const float* values, std::size_t n) {
  Checksum sum;
  sum.add(values, n * sizeof(float));
  return sum.value();
}

bool pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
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
  file += ".rows";
  return file;
}

void EmbeddingIndex::start_rows(const std::filesystem::path& file) {
  rows_path_ = rows_file_of(file);
  ::unlink(rows_path_.c_str());
  // Without a rows file every candidate is scored from the catalogue, as it would be.
  rows_ = UniqueFd(::open(rows_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  rows_end_ = 0;
}

void EmbeddingIndex::append_row(std::size_t row, const std::vector<float>& values) {
  at_[row] = NO_ROW;
  const std::size_t bytes = values.size() * sizeof(float);
  if (!rows_.valid() || !pwrite_all(rows_.get(), values.data(), bytes, rows_end_)) return;
  at_[row] = rows_end_;
  sums_[row] = row_sum(values.data(), values.size());
  rows_end_ += bytes;
}

std::vector<RankedPhoto> EmbeddingIndex::exact_scores(std::span<const float> query,
                                                      const std::vector<RankedPhoto>& candidates,
                                                      std::vector<std::int64_t>& unreadable) const {
  std::vector<RankedPhoto> out;
  out.reserve(candidates.size());
  std::vector<float> values(dim_);
  for (const RankedPhoto& c : candidates) {
    const auto it = row_of_.find(c.id);
    const std::size_t row = it == row_of_.end() ? 0 : it->second;
    const bool read = it != row_of_.end() && rows_.valid() && at_[row] != NO_ROW &&
                      pread_all(rows_.get(), values.data(), dim_ * sizeof(float), at_[row]) &&
                      row_sum(values.data(), dim_) == sums_[row];
    const auto cosine = read ? exact_cosine(values, query) : std::nullopt;
    if (cosine) {
      out.push_back(RankedPhoto{c.id, *cosine});
    } else {
      unreadable.push_back(c.id);
    }
  }
  return out;
}

void EmbeddingIndex::compact_rows() {
  // Rows analysed again or dropped leave their old values behind; once those outweigh
  // the live rows, the live ones are copied to a new file that replaces the old.
  const std::uint64_t live = ids_.size() * dim_ * sizeof(float);
  constexpr std::uint64_t SLACK = std::uint64_t{64} << 20;
  if (!rows_.valid() || rows_end_ <= 2 * live + SLACK) return;
  std::filesystem::path temp = rows_path_;
  temp += ".tmp";
  UniqueFd fresh(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fresh.valid()) return;
  std::vector<float> values(dim_);
  std::uint64_t end = 0;
  std::vector<std::uint64_t> at(at_.size(), NO_ROW);
  for (std::size_t row = 0; row < ids_.size(); ++row) {
    const bool read = at_[row] != NO_ROW &&
                      pread_all(rows_.get(), values.data(), dim_ * sizeof(float), at_[row]) &&
                      row_sum(values.data(), dim_) == sums_[row];
    if (!read) continue;  // scored from the catalogue when needed, and written again
    if (!pwrite_all(fresh.get(), values.data(), dim_ * sizeof(float), end)) {
      ::unlink(temp.c_str());
      return;
    }
    at[row] = end;
    end += dim_ * sizeof(float);
  }
  if (::fsync(fresh.get()) != 0 || ::rename(temp.c_str(), rows_path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  rows_ = std::move(fresh);
  rows_end_ = end;
  at_ = std::move(at);
  // The saved copy names the old places: it is written again at once.
  changed_ = true;
}

bool EmbeddingIndex::save(const std::filesystem::path& file) const {
  std::string stamps;
  stamps.reserve(stamps_.size() * 28);
  for (const auto& [id, stamp] : stamps_) {
    const auto length = static_cast<std::uint32_t>(stamp.size());
    stamps.append(reinterpret_cast<const char*>(&id), sizeof id);
    stamps.append(reinterpret_cast<const char*>(&length), sizeof length);
    stamps.append(stamp);
  }
  Header h;
  h.magic = MAGIC;
  h.version = VERSION;
  h.dim = static_cast<std::uint32_t>(dim_);
  h.rows = ids_.size();
  h.stamp_bytes = stamps.size();
  h.stamps = stamps_.size();
  h.at_watermark = at_watermark_;
  h.last_top_id = last_top_id_;
  h.highest_id = highest_id_;
  h.watermark_bytes = watermark_.size();

  // The rows the copy names are on disk before the copy is.
  if (rows_.valid() && ::fsync(rows_.get()) != 0) return false;
  std::filesystem::path temp = file;
  temp += ".tmp";
  bool ok = false;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    Checksum sum;
    ok = put(fd.get(), sum, &h, sizeof h) &&
         put(fd.get(), sum, watermark_.data(), watermark_.size()) &&
         put(fd.get(), sum, stamps.data(), stamps.size()) &&
         put(fd.get(), sum, ids_.data(), ids_.size() * sizeof(std::int64_t)) &&
         put(fd.get(), sum, scales_.data(), scales_.size() * sizeof(float)) &&
         put(fd.get(), sum, at_.data(), at_.size() * sizeof(std::uint64_t)) &&
         put(fd.get(), sum, sums_.data(), sums_.size() * sizeof(std::uint64_t)) &&
         put(fd.get(), sum, codes_.data(), codes_.size());
    const std::uint64_t total = sum.value();
    // Flushed before the rename, so a crash leaves the old file or the whole new one.
    ok = ok && write_all(fd.get(), &total, sizeof total) && ::fsync(fd.get()) == 0 &&
         fd.close() == 0;
  }
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts once the folder is flushed too.
  UniqueFd folder(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

bool EmbeddingIndex::load(const std::filesystem::path& file) {
  clear();
  const auto fail = [this] {
    clear();
    return false;
  };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Checksum sum;
  Header h;
  if (!get(fd.get(), sum, &h, sizeof h) || h.magic != MAGIC || h.version != VERSION) return fail();
  // Every size is checked against the file's own before anything is allocated, so a
  // damaged count cannot ask for more memory than the file could hold.
  const std::uint64_t most = size;
  if (h.watermark_bytes > most || h.stamp_bytes > most || h.rows > most / 8 ||
      h.stamps > most / 12 || (h.rows > 0 && h.dim == 0) || h.dim > most)
    return fail();
  const std::uint64_t expected = padded(sizeof h) + padded(h.watermark_bytes) +
                                 padded(h.stamp_bytes) + h.rows * 8 + padded(h.rows * 4) +
                                 h.rows * 16 + padded(h.rows * h.dim) + 8;
  if (h.rows > 0 && h.rows * h.dim / h.rows != h.dim) return fail();
  if (expected != size) return fail();

  std::string stamps(h.stamp_bytes, '\0');
  watermark_.assign(h.watermark_bytes, '\0');
  ids_.resize(h.rows);
  scales_.resize(h.rows);
  at_.resize(h.rows);
  sums_.resize(h.rows);
  codes_.resize(h.rows * h.dim);
  std::uint64_t total = 0;
  if (!get(fd.get(), sum, watermark_.data(), watermark_.size()) ||
      !get(fd.get(), sum, stamps.data(), stamps.size()) ||
      !get(fd.get(), sum, ids_.data(), ids_.size() * sizeof(std::int64_t)) ||
      !get(fd.get(), sum, scales_.data(), scales_.size() * sizeof(float)) ||
      !get(fd.get(), sum, at_.data(), at_.size() * sizeof(std::uint64_t)) ||
      !get(fd.get(), sum, sums_.data(), sums_.size() * sizeof(std::uint64_t)) ||
      !get(fd.get(), sum, codes_.data(), codes_.size()) ||
      !read_all(fd.get(), &total, sizeof total) || total != sum.value())
    return fail();

  dim_ = h.dim;
  at_watermark_ = h.at_watermark;
  last_top_id_ = h.last_top_id;
  highest_id_ = h.highest_id;
  stamps_.reserve(h.stamps);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < h.stamps; ++i) {
    std::int64_t id = 0;
    std::uint32_t length = 0;
    if (stamps.size() - at < sizeof id + sizeof length) return fail();
    std::memcpy(&id, stamps.data() + at, sizeof id);
    std::memcpy(&length, stamps.data() + at + sizeof id, sizeof length);
    at += sizeof id + sizeof length;
    if (stamps.size() - at < length) return fail();
    stamps_.emplace(id, stamps.substr(at, length));
    at += length;
  }
  if (at != stamps.size() || stamps_.size() != h.stamps) return fail();
  row_of_.reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!row_of_.emplace(ids_[i], i).second || !stamps_.contains(ids_[i])) return fail();
  }
  // The rows file must hold every row the copy names; what they hold is checked row by
  // row as they are read.
  rows_path_ = rows_file_of(file);
  rows_ = UniqueFd(::open(rows_path_.c_str(), O_RDWR | O_CLOEXEC));
  struct stat rows_st {};
  if (!rows_.valid() || ::fstat(rows_.get(), &rows_st) != 0) return fail();
  rows_end_ = static_cast<std::uint64_t>(rows_st.st_size);
  const std::uint64_t row_bytes = std::uint64_t{h.dim} * sizeof(float);
  for (const std::uint64_t at : at_) {
    if (at != NO_ROW && (at > rows_end_ || rows_end_ - at < row_bytes)) return fail();
  }
  return true;
}

}  // namespace nimbrel
