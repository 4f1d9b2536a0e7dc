// Finding photos by words: a query's text embedding compared by cosine with the scene
// embedding of every analysed photo.
//
// Call from the loop. The ranking runs on the worker pool and the catalogue reads on
// the catalogue's pool, so other requests go on meanwhile.
#pragma once

#include <cstdint>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/search_store.h"

namespace nimbrel {

inline constexpr std::int64_t SEARCH_LIMIT_DEFAULT = 50;
inline constexpr std::int64_t SEARCH_LIMIT_MAX = 1000;

struct SearchHit {
  PhotoCard card;
  double score = 0;  // the cosine with the query
};

// The `limit` analysed photos most like `query` (a unit vector of the model's embedding
// size), highest cosine first, the lower id first among equal scores. Uses and brings
// up to date the process's embedding index of this catalogue (loaded on first use).
// Throws Error(conflict) when the stored embeddings have another size than the query
// (the photos were analysed with another model). With `only` (ids in ascending order),
// the photos outside it are passed over: the `limit` best among those ids.
Task<std::vector<SearchHit>> search_by_embedding(Catalogue& catalogue, asio::thread_pool& pool,
                                                 const std::vector<float>& query,
                                                 std::int64_t limit,
                                                 const std::vector<std::int64_t>* only = nullptr);

}  // namespace nimbrel
