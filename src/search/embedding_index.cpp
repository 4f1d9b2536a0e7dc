#include "search/embedding_index.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/errors.h"
#include "database/search_store.h"

namespace nimbrel {
namespace {

FileIdentity identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The products of every row with `query`, sixteen lanes at a time so that the compiler
// keeps them in vector registers; the matrix streams through once.
void dot_rows(const float* rows, std::size_t n, std::size_t dim, const float* query,
              float* scores) {
  constexpr std::size_t LANES = 16;
  const std::size_t whole = dim - dim % LANES;
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = rows + i * dim;
    float lanes[LANES] = {};
    for (std::size_t j = 0; j < whole; j += LANES) {
      for (std::size_t k = 0; k < LANES; ++k) lanes[k] += row[j + k] * query[j + k];
    }
    float sum = 0;
    for (std::size_t j = whole; j < dim; ++j) sum += row[j] * query[j];
    for (std::size_t k = 0; k < LANES; ++k) sum += lanes[k];
    scores[i] = sum;
  }
}

// dot_rows with the second half of the rows offered to another worker of `pool`. The
// matrix is larger than any cache, so one core alone is held back by memory. The offer
// is claimed by whoever comes first: when no worker is free, this thread does both halves
// itself and never waits on work that has not started.
void dot_rows_shared(const float* rows, std::size_t n, std::size_t dim, const float* query,
                     float* scores, asio::thread_pool* pool) {
  constexpr std::size_t WORTH_SHARING = 8192;
  if (pool == nullptr || n < WORTH_SHARING) {
    dot_rows(rows, n, dim, query, scores);
    return;
  }
  const std::size_t half = n / 2;
  struct Offer {
    std::atomic<bool> claimed{false};
    std::promise<void> done;
  };
  const auto offer = std::make_shared<Offer>();
  std::future<void> finished = offer->done.get_future();
  const auto second = [=] { dot_rows(rows + half * dim, n - half, dim, query, scores + half); };
  asio::post(*pool, [offer, second] {
    if (offer->claimed.exchange(true)) return;
    second();
    offer->done.set_value();
  });
  dot_rows(rows, half, dim, query, scores);
  if (!offer->claimed.exchange(true)) {
    second();
    return;
  }
  finished.wait();  // taken by another worker and under way
}

}  // namespace

bool parse_embedding(std::string_view text, std::vector<float>& out) {
  out.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && is_blank(*p)) ++p;
  if (p == end || *p != '[') return false;
  ++p;
  for (;;) {
    while (p < end && is_blank(*p)) ++p;
    double value = 0;
    const auto [next, error] = std::from_chars(p, end, value);
    if (error != std::errc() || !std::isfinite(value)) return false;
    out.push_back(static_cast<float>(value));
    p = next;
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return false;
    if (*p == ']') break;
    if (*p != ',') return false;
    ++p;
  }
  ++p;
  while (p < end && is_blank(*p)) ++p;
  return p == end;
}

EmbeddingIndex::Guard::~Guard() {
  if (!index_) return;
  if (index_->waiters_.empty()) {
    index_->busy_ = false;
  } else {
    // The index passes straight to the longest waiter, still held.
    auto next = std::move(index_->waiters_.front());
    index_->waiters_.pop_front();
    // Cancelling a timer throws only when the reactor itself has failed, and then no
    // coroutine of the loop wakes anyway; a destructor must not throw on top of that.
    try {
      next->cancel();
    } catch (const std::exception&) {
    }
  }
}

Task<EmbeddingIndex::Guard> EmbeddingIndex::lock() {
  if (busy_) {
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    waiters_.push_back(wake);
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  busy_ = true;
  co_return Guard(this);
}

void EmbeddingIndex::clear() {
  loaded_ = false;
  dim_ = 0;
  rows_.clear();
  ids_.clear();
  row_of_.clear();
  stamps_.clear();
  watermark_.clear();
  at_watermark_ = 0;
  last_top_id_ = 0;
  highest_id_ = 0;
}

void EmbeddingIndex::put_row(std::int64_t id, const std::vector<float>& values) {
  if (ids_.empty()) dim_ = values.size();
  double norm = 0;
  for (const float v : values) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  // Another model's size, or a vector of zeros, cannot be compared with a query.
  if (values.size() != dim_ || norm == 0) {
    drop_row(id);
    return;
  }
  auto [it, fresh] = row_of_.try_emplace(id, ids_.size());
  if (fresh) {
    ids_.push_back(id);
    rows_.resize(ids_.size() * dim_);
  }
  float* row = rows_.data() + it->second * dim_;
  for (std::size_t k = 0; k < dim_; ++k) row[k] = static_cast<float>(values[k] / norm);
}

void EmbeddingIndex::drop_row(std::int64_t id) {
  const auto it = row_of_.find(id);
  if (it == row_of_.end()) return;
  // The last row moves into the gap.
  const std::size_t gap = it->second;
  const std::size_t last = ids_.size() - 1;
  row_of_.erase(it);
  if (gap != last) {
    std::copy_n(rows_.data() + last * dim_, dim_, rows_.data() + gap * dim_);
    ids_[gap] = ids_[last];
    row_of_[ids_[gap]] = gap;
  }
  ids_.pop_back();
  rows_.resize(ids_.size() * dim_);
}

void EmbeddingIndex::store(std::int64_t id, std::string_view stamp,
                           const std::optional<std::string_view>& text) {
  std::string& known = stamps_[id];
  if (!known.empty() && known == watermark_) --at_watermark_;
  known = std::string(stamp);
  if (known > watermark_) {
    watermark_ = known;
    at_watermark_ = 1;
  } else if (known == watermark_) {
    ++at_watermark_;
  }
  highest_id_ = std::max(highest_id_, id);
  std::vector<float> values;
  if (text && parse_embedding(*text, values)) {
    put_row(id, values);
  } else {
    drop_row(id);
  }
}

void EmbeddingIndex::forget(std::int64_t id) {
  drop_row(id);
  const auto it = stamps_.find(id);
  if (it == stamps_.end()) return;
  if (it->second == watermark_) --at_watermark_;
  stamps_.erase(it);
}

Task<> EmbeddingIndex::refresh(Catalogue& catalogue) {
  const auto read = [this](const StoredEmbeddingView& row) {
    store(row.id, row.processed_at, row.clip_embedding);
  };
  const FileIdentity file = identity_of(catalogue.path());
  if (loaded_ && file == file_) {
    const AnalysedSince changes =
        co_await list_analysed_since(catalogue, watermark_, at_watermark_, last_top_id_);
    last_top_id_ = changes.highest_photo_id;
    // Ids are never given out twice, so rows above the highest id left were deleted.
    if (changes.highest_photo_id < highest_id_) {
      std::vector<std::int64_t> gone;
      for (const auto& [id, stamp] : stamps_) {
        if (id > changes.highest_photo_id) gone.push_back(id);
      }
      for (const auto id : gone) forget(id);
      highest_id_ = changes.highest_photo_id;
    }
    std::vector<std::int64_t> fresh;
    for (const auto& [id, stamp] : changes.analysed) {
      const auto known = stamps_.find(id);
      if (known == stamps_.end() || known->second != stamp) fresh.push_back(id);
    }
    if (!fresh.empty()) co_await for_each_embedding_of(catalogue, fresh, read);
    co_return;
  }
  // First use, or another catalogue file in this place: read everything.
  clear();
  co_await for_each_analysed_embedding(catalogue, read);
  file_ = file;
  loaded_ = true;
}

std::vector<RankedPhoto> EmbeddingIndex::rank(std::span<const float> query, std::size_t limit,
                                              asio::thread_pool* helpers) const {
  const std::size_t n = ids_.size();
  if (n == 0 || limit == 0) return {};
  if (query.size() != dim_) {
    throw Error(ErrorKind::conflict,
                "The photos were analysed with another model (the stored "
                "embeddings have " +
                    std::to_string(dim_) + " values and the query " + std::to_string(query.size()) +
                    "): run the scene analysis again");
  }
  std::vector<float> scores(n);
  dot_rows_shared(rows_.data(), n, dim_, query.data(), scores.data(), helpers);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  const auto better = [&](std::uint32_t a, std::uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return ids_[a] < ids_[b];
  };
  const std::size_t k = std::min(limit, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    better);
  std::vector<RankedPhoto> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = RankedPhoto{ids_[order[i]], scores[order[i]]};
  return out;
}

EmbeddingIndex& embedding_index_for(const Catalogue& catalogue) {
  // Touched only from the loop. One index per catalogue file, for tests that serve
  // several catalogues in one process.
  static std::map<std::filesystem::path, std::unique_ptr<EmbeddingIndex>> indexes;
  auto& slot = indexes[catalogue.path()];
  if (!slot) slot = std::make_unique<EmbeddingIndex>();
  return *slot;
}

}  // namespace nimbrel
