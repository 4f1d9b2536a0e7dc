// Near-duplicates: photos whose 64-bit perceptual hashes differ in at most a few bits,
// such as a burst of shots of the same sunset. A view only: it reads the hashes and the
// cards, and never touches the duplicate marks or the plan.
//
// Two photos belong to one group when a chain of photos links them with each step
// within the distance (single linkage). At distance 0 the groups are exactly the
// groups of identical hash texts that duplicate detection marks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/search_store.h"

namespace nimbrel {

inline constexpr int SIMILAR_DISTANCE_DEFAULT = 6;
inline constexpr int SIMILAR_DISTANCE_MAX = 16;

// Groups of positions into `hashes` that lie within `distance` bits of each other by
// single linkage (0 <= distance <= 64). A text that is not exactly 16 lower-case hex
// digits, as the scanner writes a hash, has no bits to compare: it joins only identical
// texts. Only groups of two or more; each in ascending position, the groups ordered by
// their first position. Costs far less than comparing every pair: multi-index hashing
// over four 16-bit parts of the distinct hash values. Pure; any thread.
std::vector<std::vector<std::size_t>> group_similar_hashes(const std::vector<std::string>& hashes,
                                                           int distance);

// The bits in which two hash texts differ, or -1 when either has no bits to compare
// (then only identical texts are alike, at 0).
int hash_distance(const std::string& a, const std::string& b);

struct SimilarPhoto {
  PhotoCard card;
  int distance = 0;  // bits from the group's first (kept) photo
};

struct SimilarGroup {
  std::vector<SimilarPhoto> photos;  // the one to keep first, by the duplicates' keep rule
};

// The `limit` largest groups at `distance` (a negative limit lists all), the largest
// first and, among equals, the one holding the lowest id. Call from the loop; the
// grouping itself runs on `pool`.
Task<std::vector<SimilarGroup>> get_similar_groups(Catalogue& catalogue, asio::thread_pool& pool,
                                                   int distance, std::int64_t limit);

}  // namespace nimbrel
