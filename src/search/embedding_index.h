// The scene embeddings of every analysed photo, held in memory as one compact matrix so
// that a text query is compared with all of them in one pass.
//
// Each row is kept as int8 codes with one scale per row: a quarter of float32's size, so a
// million photos fit in about half a gigabyte. The compact scores are only close to the
// cosine, so the index names candidates (every row that may belong to the best, going by
// a bound on the rounding) and the search scores those exactly from their float values:
// the order is that of float32. The float values stay on disk, in a second file
// ("<catalogue>.search.rows") that rows are appended to as they are read, each checked
// against a sum kept in memory when read back; a row that fails the check (or was never
// written) is scored from the catalogue's text instead and written again.
//
// The matrix is also kept in a file beside the catalogue ("<catalogue>.search") so that a
// restart does not parse every embedding text again. The catalogue stays the truth: the
// file is read only when its checksum holds (otherwise the matrix is read afresh). Its
// rows stand while the catalogue still has every analysed photo the file knows (the
// number at or below its highest stamp and id) and a spread of them with the same
// stamps; when not, the catalogue's stamps are listed and the rows that differ read again.
//
// Rows keep one size: that of the first embedding read; a stored text of another size,
// or one that is not a list of numbers, is left out. Each row is scaled to unit length,
// so a product with a unit query is the cosine.
//
// Threads: an index belongs to the loop. refresh() reads on the catalogue's pool while
// the caller waits; rank() is pure reading and may run on a worker thread while the
// caller waits. Callers take lock() around the two so that a second search never reads
// the matrix while the first is changing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/unique_fd.h"
#include "database/catalogue.h"
#include "search/saved_index.h"

namespace nimbrel {

// Tells one file from another put in its place.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct RankedPhoto {
  std::int64_t id = 0;
  float score = 0;  // cosine with the query
};

// A float vector read from an embedding JSON text ("[0.1, -0.2, ...]"): every number as
// its double value narrowed to float. False, with `out` unspecified, for any other text.
bool parse_embedding(std::string_view text, std::vector<float>& out);

// The cosine of a stored embedding text with `query` (unit length), computed as the
// float32 matrix would: the row scaled to unit length, the products summed in sixteen
// lanes. Nothing when the text is not an embedding of the query's size.
std::optional<float> exact_cosine(std::string_view text, std::span<const float> query);
// The same for values already read from their text.
std::optional<float> exact_cosine(std::span<const float> values, std::span<const float> query);

class EmbeddingIndex {
 public:
  EmbeddingIndex() = default;
  EmbeddingIndex(const EmbeddingIndex&) = delete;
  EmbeddingIndex& operator=(const EmbeddingIndex&) = delete;

  // Holds the index for one search; released by the guard's destruction.
  class Guard {
   public:
    explicit Guard(EmbeddingIndex* index) : index_(index) {}
    Guard(Guard&& other) noexcept : index_(std::exchange(other.index_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    EmbeddingIndex* index_;
  };
  // Waits, without holding up the loop, until no other search holds the index.
  Task<Guard> lock();

  // How the matrix came to be in memory at the last refresh that loaded it.
  enum class Origin { none, catalogue, file, file_set_right };

  // Reads what changed since the last look (everything, the first time: from the saved
  // file when it can be trusted). Saves the file on `pool` after a change, at most once
  // in SAVE_INTERVAL (a later start catches up from an older file cheaply).
  Task<> refresh(Catalogue& catalogue, asio::thread_pool& pool);
  static constexpr std::chrono::seconds SAVE_INTERVAL{30};

  // The `limit` rows of highest compact score with `query` (unit length, of dimension()),
  // the highest first and the lower id first among equal scores. Call on a worker of
  // `helpers` (when given): part of a large matrix is offered to another of its workers.
  std::vector<RankedPhoto> rank(std::span<const float> query, std::size_t limit,
                                asio::thread_pool* helpers = nullptr) const;

  // Every row whose exact cosine may place it among the `limit` best (of the ids in
  // `only`, ascending, when given), by compact score; at least `limit` of them when
  // there are. The bound on the rounding is kept unless that would take more than
  // CANDIDATES_MAX rows, beyond which the order rests on the compact scores alone.
  std::vector<RankedPhoto> candidates(std::span<const float> query, std::size_t limit,
                                      const std::vector<std::int64_t>* only,
                                      asio::thread_pool* helpers = nullptr) const;
  static constexpr std::size_t CANDIDATES_MAX = 4000;

  // The exact cosine with `query` of each candidate, from its float row on disk, in the
  // candidates' order; a candidate whose row cannot be read or fails its check is left
  // out and named in `unreadable`. Pure reading: may run on a worker thread.
  std::vector<RankedPhoto> exact_scores(std::span<const float> query,
                                        const std::vector<RankedPhoto>& candidates,
                                        std::vector<std::int64_t>& unreadable) const;
  // Reads a photo's row again from its catalogue text (its float row was unreadable).
  void repair(std::int64_t id, std::string_view stamp, std::string_view text) {
    store(id, stamp, text);
  }

  // Writes the matrix to `file` (a temporary file, flushed, then renamed over it). False,
  // leaving any earlier file in place, when it cannot be written.
  bool save(const std::filesystem::path& file) const;
  // Replaces the index with the one saved in `file`. False, the index left empty, when
  // the file is missing, of another version, cut short or damaged, or when its rows file
  // is missing or shorter than the rows it names.
  bool load(const std::filesystem::path& file);
  // Starts an empty rows file beside `file` for an index read afresh. Another index
  // still reading the old one keeps it: the old file is unlinked, never rewritten.
  void start_rows(const std::filesystem::path& file);

  // Drops a photo's row (the photo left the catalogue).
  void forget(std::int64_t id);

  std::size_t size() const { return ids_.size(); }
  std::size_t dimension() const { return dim_; }
  bool loaded() const { return loaded_; }
  Origin origin() const { return origin_; }

 private:
  void store(std::int64_t id, std::string_view stamp, const std::optional<std::string_view>& text);
  void put_row(std::int64_t id, const std::vector<float>& values);
  void append_row(std::size_t row, const std::vector<float>& values);
  void compact_rows();
  void drop_row(std::int64_t id);
  void clear();
  Task<> load_saved(Catalogue& catalogue, asio::thread_pool& pool,
                    const std::filesystem::path& file);
  Task<> set_right(Catalogue& catalogue);
  Task<bool> stamps_agree(Catalogue& catalogue) const;
  Task<> read_changes(Catalogue& catalogue);
  void scores_of(std::span<const float> query, std::vector<float>& scores,
                 asio::thread_pool* helpers) const;

  bool loaded_ = false;
  std::size_t dim_ = 0;
  std::vector<std::int8_t> codes_;  // size() x dim_, row-major; times scales_ the unit row
  std::vector<float> scales_;
  std::vector<std::int64_t> ids_;
  // Where each row's float values start in the rows file (NO_ROW when never written), and
  // their sum: a row read back is trusted only when the sum holds.
  std::vector<std::uint64_t> at_;
  std::vector<std::uint64_t> sums_;
  UniqueFd rows_;
  std::filesystem::path rows_path_;
  std::uint64_t rows_end_ = 0;  // where the next row is written
  std::unordered_map<std::int64_t, std::size_t> row_of_;
  // The stamp each analysed photo had when read, so a look at a stamp again can tell a
  // photo analysed anew from one already read. Photos without an embedding are here too.
  std::unordered_map<std::int64_t, std::string> stamps_;
  std::string watermark_;         // the highest stamp read
  std::size_t at_watermark_ = 0;  // how many photos read have that stamp now
  std::int64_t last_top_id_ = 0;  // the catalogue's highest photo id at the last look
  std::int64_t highest_id_ = 0;   // the highest photo id read
  FileIdentity file_;
  Origin origin_ = Origin::none;
  bool changed_ = false;  // since the last save
  std::optional<std::chrono::steady_clock::time_point> saved_at_;

  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Where the compact copy of `catalogue`'s embeddings is kept: beside it.
std::filesystem::path search_file_of(const std::filesystem::path& catalogue);

// The process's index for the catalogue file at `catalogue`'s path; made on first use.
// Call from the loop.
EmbeddingIndex& embedding_index_for(const Catalogue& catalogue);

}  // namespace nimbrel
