// The scene embeddings of every analysed photo, held in memory as one float32 matrix so
// that a text query is compared with all of them in one pass.
//
// The matrix is read from the catalogue's stored `clip_embedding` texts at first use
// and brought up to date before each search: photos analysed since the last look are
// found through their processed_at stamps (a cheap look through the stamp index); rows
// above the catalogue's highest id are dropped (ids are never given out twice); other
// deleted photos are dropped when a search meets them (forget()); and another file put
// in the catalogue's place is read afresh.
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

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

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

  // Reads what changed since the last look (everything, the first time).
  Task<> refresh(Catalogue& catalogue);

  // The `limit` rows of highest cosine with `query` (unit length, of dimension()), the
  // highest first and the lower id first among equal scores. Call on a worker of
  // `helpers` (when given): part of a large matrix is offered to another of its workers.
  std::vector<RankedPhoto> rank(std::span<const float> query, std::size_t limit,
                                asio::thread_pool* helpers = nullptr) const;

  // Drops a photo's row (the photo left the catalogue).
  void forget(std::int64_t id);

  std::size_t size() const { return ids_.size(); }
  std::size_t dimension() const { return dim_; }
  bool loaded() const { return loaded_; }

 private:
  void store(std::int64_t id, std::string_view stamp, const std::optional<std::string_view>& text);
  void put_row(std::int64_t id, const std::vector<float>& values);
  void drop_row(std::int64_t id);
  void clear();

  bool loaded_ = false;
  std::size_t dim_ = 0;
  std::vector<float> rows_;  // size() x dim_, row-major
  std::vector<std::int64_t> ids_;
  std::unordered_map<std::int64_t, std::size_t> row_of_;
  // The stamp each analysed photo had when read, so a look at a stamp again can tell a
  // photo analysed anew from one already read. Photos without an embedding are here too.
  std::unordered_map<std::int64_t, std::string> stamps_;
  std::string watermark_;         // the highest stamp read
  std::size_t at_watermark_ = 0;  // how many photos read have that stamp now
  std::int64_t last_top_id_ = 0;  // the catalogue's highest photo id at the last look
  std::int64_t highest_id_ = 0;   // the highest photo id read
  FileIdentity file_;

  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// The process's index for the catalogue file at `catalogue`'s path; made on first use.
// Call from the loop.
EmbeddingIndex& embedding_index_for(const Catalogue& catalogue);

}  // namespace nimbrel
