// Visual duplicates: photos whose perceptual-hash texts are identical. Detection
// numbers the groups afresh and marks the one photo of each group to keep (the most
// pixels, then the larger file; among members of one pixel count the best quality,
// the lowest id among equals); the listing shows the stored marks.
//
// Call from the loop; the catalogue work runs on the catalogue's own pool.
#pragma once

#include <cstdint>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "database/catalogue.h"

namespace nimbrel {

// One photo of a group of look-alikes, with what decides which of them to keep.
struct KeepCandidate {
  std::int64_t id = 0;
  double quality = 0.0;        // a photo never analysed counts as 0
  std::int64_t pixels = 0;     // width x height; 0 when unknown
  std::int64_t file_size = 0;  // 0 when unknown
};

// The one rule that decides which look-alike to keep, shared by the exact groups and the
// similar-photo view: true when `a` is to be kept rather than `b`. Candidates that the
// rule cannot tell apart compare false both ways; callers then keep the earlier one.
bool keep_rather(const KeepCandidate& a, const KeepCandidate& b);

// The position of the member to keep: the best by keep_rather, the earliest among equals.
std::size_t best_member(const std::vector<KeepCandidate>& group);

// Rebuilds `duplicate_group` and `is_best_in_group` of every photo in one transaction
// and answers {"duplicate_groups": groups, "duplicates_found": grouped photos not kept}.
// When no hash is shared, nothing is written and the earlier marks stay.
Task<Json> detect_duplicates(Catalogue& catalogue);

// The `limit` largest groups as stored (a negative limit lists all), each as
// {"group_id", "count", "photos"}; the kept photo first, then by quality, unscored last.
Task<Json> get_duplicate_groups(Catalogue& catalogue, std::int64_t limit = 20);

}  // namespace nimbrel
