// Visual duplicates: photos whose perceptual-hash texts are identical and which, looked
// at, show the same picture (picture_check.h). Detection numbers the groups afresh and
// marks the one photo of each group to keep by the keep rule (keep_rule.h); the user's
// own choice for a group with the same members wins. The listings show the stored marks;
// the detailed one adds each group's tier and the reason for its kept copy.
//
// Call from the loop; the catalogue work runs on the catalogue's own pool, the looking
// at pictures on the worker pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "database/catalogue.h"
#include "database/library_store.h"
#include "dedupe/keep_rule.h"

namespace nimbrel {

// Rebuilds `duplicate_group` and `is_best_in_group` of every photo in one transaction
// and answers {"duplicate_groups": groups, "duplicates_found": grouped photos not kept}.
// Photos sharing a hash are looked at on `pool`: members showing a different picture
// leave the group (forming their own group with their copies); a member that cannot be
// decoded stays. When no verified group is left, nothing is written and the earlier
// marks stay.
Task<Json> detect_duplicates(Catalogue& catalogue, asio::thread_pool& pool);

// The `limit` largest groups as stored (a negative limit lists all), each as
// {"group_id", "count", "photos"}; the kept photo first, then by quality, unscored last.
// The reply is built on `pool`.
Task<Json> get_duplicate_groups(Catalogue& catalogue, asio::thread_pool& pool,
                                std::int64_t limit = 20);

// A stored group as the duplicates view shows it.
struct DuplicateGroupView {
  DuplicateGroupDetail detail;
  // "identical" when every member has the same bytes (equal MD5), else "same_picture".
  std::string tier;
  std::string reason;  // keep_reason() of the stored marks
};

// The `limit` largest stored groups with every member, their tier and keep reason,
// weighed on `pool`.
Task<std::vector<DuplicateGroupView>> get_duplicate_details(Catalogue& catalogue,
                                                            asio::thread_pool& pool,
                                                            std::int64_t limit);

// The candidate the keep rule sees for a stored member.
KeepCandidate keep_candidate(const DuplicateMember& member);

}  // namespace nimbrel
