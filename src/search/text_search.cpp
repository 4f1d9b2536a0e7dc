#include "search/text_search.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "search/embedding_index.h"

namespace nimbrel {

Task<std::vector<SearchHit>> search_by_embedding(Catalogue& catalogue, asio::thread_pool& pool,
                                                 const std::vector<float>& query,
                                                 std::int64_t limit,
                                                 const std::vector<std::int64_t>* only) {
  EmbeddingIndex& index = embedding_index_for(catalogue);
  const auto held = co_await index.lock();
  co_await index.refresh(catalogue, pool);
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  for (;;) {
    asio::thread_pool* helpers = &pool;
    const auto shortlist = [&index, &query, wanted, helpers, only] {
      return index.candidates(query, wanted, only, helpers);
    };
    const std::vector<RankedPhoto> candidates = co_await run_on(pool, shortlist);
    // The candidates scored exactly from their float rows on disk.
    std::vector<std::int64_t> unreadable;
    const auto exact = [&index, &query, &candidates, &unreadable] {
      return index.exact_scores(query, candidates, unreadable);
    };
    std::vector<RankedPhoto> ranked = co_await run_on(pool, exact);
    if (!unreadable.empty()) {
      // Rows the rows file lacks or holds damaged: scored from the catalogue's own values
      // and written to the file again.
      std::sort(unreadable.begin(), unreadable.end());
      std::unordered_set<std::int64_t> scored;
      const auto score = [&ranked, &scored, &query, &index](const StoredEmbeddingView& row) {
        if (!row.clip_embedding) return;
        if (const auto cosine = exact_cosine(*row.clip_embedding, query)) {
          ranked.push_back(RankedPhoto{row.id, *cosine});
          scored.insert(row.id);
          index.repair(row.id, row.processed_at, *row.clip_embedding);
        }
      };
      co_await for_each_embedding_of(catalogue, unreadable, score);
      if (scored.size() < unreadable.size()) {
        // Deleted or analysed anew since the index read them: read again and rank again.
        for (const auto id : unreadable) {
          if (!scored.contains(id)) index.forget(id);
        }
        co_await index.refresh(catalogue, pool);
        continue;
      }
    }
    std::sort(ranked.begin(), ranked.end(), [](const RankedPhoto& a, const RankedPhoto& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.id < b.id;
    });
    if (ranked.size() > wanted) ranked.resize(wanted);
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
