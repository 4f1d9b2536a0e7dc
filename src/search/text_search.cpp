#include "search/text_search.h"

#include <algorithm>
#include <unordered_map>

#include "search/embedding_index.h"

namespace nimbrel {

Task<std::vector<SearchHit>> search_by_embedding(Catalogue& catalogue, asio::thread_pool& pool,
                                                 const std::vector<float>& query,
                                                 std::int64_t limit,
                                                 const std::vector<std::int64_t>* only) {
  EmbeddingIndex& index = embedding_index_for(catalogue);
  const auto held = co_await index.lock();
  co_await index.refresh(catalogue);
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  for (;;) {
    asio::thread_pool* helpers = &pool;
    const auto rank = [&index, &query, wanted, helpers, only] {
      if (!only) return index.rank(query, wanted, helpers);
      // A filtered search ranks every row and keeps the best that pass the filter.
      std::vector<RankedPhoto> all = index.rank(query, index.size(), helpers);
      std::erase_if(all, [only](const RankedPhoto& r) {
        return !std::binary_search(only->begin(), only->end(), r.id);
      });
      if (all.size() > wanted) all.resize(wanted);
      return all;
    };
    const std::vector<RankedPhoto> ranked = co_await run_on(pool, rank);
    std::vector<std::int64_t> ids;
    ids.reserve(ranked.size());
    for (const auto& r : ranked) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    const std::vector<PhotoCard> cards = co_await get_photo_cards(catalogue, ids);
    std::unordered_map<std::int64_t, const PhotoCard*> card_of;
    for (const auto& card : cards) card_of.emplace(card.id, &card);
    if (card_of.size() < ranked.size()) {
      // Deleted since they were read: drop them and rank again, so the list stays full.
      for (const auto& r : ranked) {
        if (!card_of.contains(r.id)) index.forget(r.id);
      }
      continue;
    }
    std::vector<SearchHit> hits;
    hits.reserve(ranked.size());
    for (const auto& r : ranked) hits.push_back(SearchHit{*card_of.at(r.id), r.score});
    co_return hits;
  }
}

}  // namespace nimbrel
