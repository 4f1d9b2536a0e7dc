#include "search/embedding_index.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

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
// keeps them in vector registers. The float32 order of sums, kept for the exact scores.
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

// The query as integers, so that a row's codes meet it in integer multiply-adds (several
// times the float rate), scaled so that no sum of a row can overflow 32 bits.
struct CodedQuery {
  std::vector<std::int16_t> codes;
  float scale = 0;
};

CodedQuery code_query(std::span<const float> query) {
  float top = 0;
  for (const float v : query) top = std::max(top, std::abs(v));
  const double room = static_cast<double>(std::numeric_limits<std::int32_t>::max()) /
                      (127.0 * static_cast<double>(std::max<std::size_t>(query.size(), 1)));
  const double most = std::min(32767.0, std::floor(room));
  CodedQuery out;
  out.codes.resize(query.size());
  if (top == 0) return out;
  out.scale = static_cast<float>(top / most);
  for (std::size_t k = 0; k < query.size(); ++k)
    out.codes[k] = static_cast<std::int16_t>(std::lround(query[k] / out.scale));
  return out;
}

// The compact score of `n` rows: the integer product of codes, times both scales.
__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void dot_codes(
    const std::int8_t* codes, const float* scales, std::size_t n, std::size_t dim,
    const std::int16_t* query, float query_scale, float* scores) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int8_t* row = codes + i * dim;
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < dim; ++j)
      sum += static_cast<std::int32_t>(row[j]) * static_cast<std::int32_t>(query[j]);
    scores[i] = static_cast<float>(sum) * scales[i] * query_scale;
  }
}

// dot_codes with the second half of the rows offered to another worker of `pool`. The
// matrix is larger than any cache, so one core alone is held back by memory. The offer
// is claimed by whoever comes first: when no worker is free, this thread does both halves
// itself and never waits on work that has not started.
void dot_codes_shared(const std::int8_t* codes, const float* scales, std::size_t n, std::size_t dim,
                      const CodedQuery& query, float* scores, asio::thread_pool* pool) {
  constexpr std::size_t WORTH_SHARING = 8192;
  const std::int16_t* q = query.codes.data();
  if (pool == nullptr || n < WORTH_SHARING) {
    dot_codes(codes, scales, n, dim, q, query.scale, scores);
    return;
  }
  const std::size_t half = n / 2;
  struct Offer {
    std::atomic<bool> claimed{false};
    std::promise<void> done;
  };
  const auto offer = std::make_shared<Offer>();
  std::future<void> finished = offer->done.get_future();
  const auto second = [=, scale = query.scale] {
    dot_codes(codes + half * dim, scales + half, n - half, dim, q, scale, scores + half);
  };
  asio::post(*pool, [offer, second] {
    if (offer->claimed.exchange(true)) return;
    second();
    offer->done.set_value();
  });
  dot_codes(codes, scales, half, dim, q, query.scale, scores);
  if (!offer->claimed.exchange(true)) {
    second();
    return;
  }
  finished.wait();  // taken by another worker and under way
}

}  // namespace

std::filesystem::path search_file_of(const std::filesystem::path& catalogue) {
  std::filesystem::path file = catalogue;
  file += ".search";
  return file;
}

std::optional<float> exact_cosine(std::string_view text, std::span<const float> query) {
  std::vector<float> values;
  if (!parse_embedding(text, values)) return std::nullopt;
  return exact_cosine(values, query);
}

std::optional<float> exact_cosine(std::span<const float> values, std::span<const float> query) {
  if (values.size() != query.size()) return std::nullopt;
  double norm = 0;
  for (const float v : values) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  if (norm == 0) return std::nullopt;
  std::vector<float> row(values.size());
  for (std::size_t k = 0; k < row.size(); ++k) row[k] = static_cast<float>(values[k] / norm);
  float score = 0;
  dot_rows(row.data(), 1, row.size(), query.data(), &score);
  return score;
}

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
  codes_.clear();
  scales_.clear();
  ids_.clear();
  at_.clear();
  sums_.clear();
  rows_.reset();
  rows_end_ = 0;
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
    codes_.resize(ids_.size() * dim_);
    scales_.push_back(0);
    at_.push_back(NO_ROW);
    sums_.push_back(0);
  }
  changed_ = true;
  double top = 0;
  for (const float v : values) top = std::max(top, std::abs(v / norm));
  const double scale = top / 127;
  std::int8_t* row = codes_.data() + it->second * dim_;
  for (std::size_t k = 0; k < dim_; ++k)
    row[k] = static_cast<std::int8_t>(std::lround(static_cast<float>(values[k] / norm) / scale));
  scales_[it->second] = static_cast<float>(scale);
  append_row(it->second, values);
}

void EmbeddingIndex::drop_row(std::int64_t id) {
  const auto it = row_of_.find(id);
  if (it == row_of_.end()) return;
  // The last row moves into the gap.
  const std::size_t gap = it->second;
  const std::size_t last = ids_.size() - 1;
  row_of_.erase(it);
  changed_ = true;
  if (gap != last) {
    std::copy_n(codes_.data() + last * dim_, dim_, codes_.data() + gap * dim_);
    scales_[gap] = scales_[last];
    at_[gap] = at_[last];
    sums_[gap] = sums_[last];
    ids_[gap] = ids_[last];
    row_of_[ids_[gap]] = gap;
  }
  ids_.pop_back();
  scales_.pop_back();
  at_.pop_back();
  sums_.pop_back();
  codes_.resize(ids_.size() * dim_);
}

void EmbeddingIndex::store(std::int64_t id, std::string_view stamp,
                           const std::optional<std::string_view>& text) {
  changed_ = true;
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
  changed_ = true;
}

Task<> EmbeddingIndex::read_changes(Catalogue& catalogue) {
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
  if (fresh.empty()) co_return;
  co_await for_each_embedding_of(catalogue, fresh, [this](const StoredEmbeddingView& row) {
    store(row.id, row.processed_at, row.clip_embedding);
  });
}

Task<> EmbeddingIndex::set_right(Catalogue& catalogue) {
  // Every analysed photo's stamp (no embedding texts): those the file lacks or holds
  // with another stamp are read, those gone from the catalogue dropped.
  const AnalysedSince all = co_await list_analysed_since(catalogue, "", 0, 0);
  std::unordered_map<std::int64_t, std::string_view> now;
  now.reserve(all.analysed.size());
  for (const auto& [id, stamp] : all.analysed) now.emplace(id, stamp);
  std::vector<std::int64_t> gone;
  for (const auto& [id, stamp] : stamps_) {
    if (!now.contains(id)) gone.push_back(id);
  }
  for (const auto id : gone) forget(id);
  std::vector<std::int64_t> fresh;
  for (const auto& [id, stamp] : all.analysed) {
    const auto known = stamps_.find(id);
    if (known == stamps_.end() || known->second != stamp) fresh.push_back(id);
  }
  last_top_id_ = all.highest_photo_id;
  highest_id_ = 0;
  for (const auto& [id, stamp] : stamps_) highest_id_ = std::max(highest_id_, id);
  if (fresh.empty()) co_return;
  co_await for_each_embedding_of(catalogue, fresh, [this](const StoredEmbeddingView& row) {
    store(row.id, row.processed_at, row.clip_embedding);
  });
}

Task<bool> EmbeddingIndex::stamps_agree(Catalogue& catalogue) const {
  // A spread of the file's photos, each of which the catalogue must hold with the same
  // stamp: a few lookups by id that tell one catalogue's history from another's.
  constexpr std::size_t SAMPLES = 32;
  std::vector<std::int64_t> sample;
  const std::size_t step = std::max<std::size_t>(1, stamps_.size() / SAMPLES);
  std::size_t i = 0;
  for (const auto& [id, stamp] : stamps_) {
    if (i++ % step == 0) sample.push_back(id);
  }
  std::sort(sample.begin(), sample.end());
  std::size_t agreeing = 0;
  co_await for_each_embedding_of(catalogue, sample, [&](const StoredEmbeddingView& row) {
    const auto known = stamps_.find(row.id);
    if (known != stamps_.end() && known->second == row.processed_at) ++agreeing;
  });
  co_return agreeing == sample.size();
}

Task<> EmbeddingIndex::load_saved(Catalogue& catalogue, asio::thread_pool& pool,
                                  const std::filesystem::path& file) {
  // Read on the pool: the loop never waits on half a gigabyte of reading.
  std::optional<std::int64_t> in_catalogue;
  if (co_await run_on(pool, [this, &file] { return load(file); })) {
    in_catalogue = co_await count_analysed_through(catalogue, watermark_, last_top_id_);
  }
  if (!in_catalogue) {
    clear();
    start_rows(file);
    co_await for_each_analysed_embedding(catalogue, [this](const StoredEmbeddingView& row) {
      store(row.id, row.processed_at, row.clip_embedding);
    });
    origin_ = Origin::catalogue;
    changed_ = true;
    co_await read_changes(catalogue);  // for the catalogue's highest id
    co_return;
  }
  // Every photo the file knows has a stamp at or below its highest and an id at or
  // below its highest: fewer such photos in the catalogue means some were deleted or
  // analysed again since the file was written. A photo with another stamp than the
  // file's, among a spread of them, means the same, or another catalogue in this place.
  // Either way the stamps tell which rows to read again: a photo keeps its id and stamp
  // only while its analysis stands.
  if (*in_catalogue != static_cast<std::int64_t>(stamps_.size()) ||
      !co_await stamps_agree(catalogue)) {
    co_await set_right(catalogue);
    origin_ = Origin::file_set_right;
    changed_ = true;
    co_return;
  }
  origin_ = Origin::file;
  changed_ = false;
  co_await read_changes(catalogue);
}

Task<> EmbeddingIndex::refresh(Catalogue& catalogue, asio::thread_pool& pool) {
  const FileIdentity file = identity_of(catalogue.path());
  if (loaded_ && file == file_) {
    co_await read_changes(catalogue);
  } else {
    // First use, or another catalogue file in this place.
    clear();
    co_await load_saved(catalogue, pool, search_file_of(catalogue.path()));
    file_ = file;
    loaded_ = true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (changed_ && (!saved_at_ || now - *saved_at_ >= SAVE_INTERVAL)) {
    co_await run_on(pool, [this] { compact_rows(); });
    const std::filesystem::path target = search_file_of(catalogue.path());
    // A file that cannot be written costs only a slower start: the catalogue has it all.
    if (co_await run_on(pool, [this, &target] { return save(target); })) changed_ = false;
    saved_at_ = now;
  }
}

void EmbeddingIndex::scores_of(std::span<const float> query, std::vector<float>& scores,
                               asio::thread_pool* helpers) const {
  if (query.size() != dim_) {
    throw Error(ErrorKind::conflict,
                "The photos were analysed with another model (the stored "
                "embeddings have " +
                    std::to_string(dim_) + " values and the query " + std::to_string(query.size()) +
                    "): run the scene analysis again");
  }
  scores.resize(ids_.size());
  dot_codes_shared(codes_.data(), scales_.data(), ids_.size(), dim_, code_query(query),
                   scores.data(), helpers);
}

std::vector<RankedPhoto> EmbeddingIndex::rank(std::span<const float> query, std::size_t limit,
                                              asio::thread_pool* helpers) const {
  const std::size_t n = ids_.size();
  if (n == 0 || limit == 0) return {};
  std::vector<float> scores;
  scores_of(query, scores, helpers);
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

std::vector<RankedPhoto> EmbeddingIndex::candidates(std::span<const float> query, std::size_t limit,
                                                    const std::vector<std::int64_t>* only,
                                                    asio::thread_pool* helpers) const {
  const std::size_t n = ids_.size();
  if (n == 0 || limit == 0) return {};
  std::vector<float> scores;
  scores_of(query, scores, helpers);
  std::vector<std::uint32_t> order;
  order.reserve(only ? std::min(n, only->size()) : n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!only || std::binary_search(only->begin(), only->end(), ids_[i])) order.push_back(i);
  }
  const auto better = [&](std::uint32_t a, std::uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return ids_[a] < ids_[b];
  };
  const std::size_t most = std::min(order.size(), std::max(limit, CANDIDATES_MAX));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(most), order.end(),
                    better);
  order.resize(most);
  const std::size_t k = std::min(limit, order.size());
  if (k == 0) return {};
  // How far a compact score may be from the float32 one: each factor's rounding is at
  // most half its scale per value, and the float sums add a little more.
  const CodedQuery coded = code_query(query);
  float top_scale = 0;
  for (const float s : scales_) top_scale = std::max(top_scale, s);
  double query_l1 = 0;
  for (const float v : query) query_l1 += std::abs(v);
  const double dim = static_cast<double>(dim_);
  const double slack = top_scale / 2.0 * (query_l1 + dim * coded.scale / 2.0) +
                       coded.scale / 2.0 * std::sqrt(dim) + 1e-5;
  const double floor = scores[order[k - 1]] - 2 * slack;
  std::size_t keep = k;
  while (keep < order.size() && scores[order[keep]] >= floor) ++keep;
  std::vector<RankedPhoto> out(keep);
  for (std::size_t i = 0; i < keep; ++i) out[i] = RankedPhoto{ids_[order[i]], scores[order[i]]};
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
