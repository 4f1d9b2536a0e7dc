// The faces waiting for a person, laid out for the user's review: faces likely of one person
// side by side, the largest groups first.
//
// The clustering left these faces alone (too far from any other face, or taken from a person
// by the user), so the review groups them more loosely: faces joined by chains of pairs at
// cosine distance at most FACE_REVIEW_EPS form a group, however small.
//
// unassigned_faces is a coroutine on the loop; the read runs on a catalogue thread and the
// grouping on the worker pool.
#pragma once

#include <cstdint>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"
#include "database/people_edits.h"

namespace nimbrel {

inline constexpr double FACE_REVIEW_EPS = 0.6;

struct ReviewFace {
  FaceInfo face;
  std::int64_t group = 0;       // from 0, largest group first
  std::int64_t group_size = 0;  // faces in that group
};

struct ReviewPage {
  std::int64_t total = 0;  // unassigned faces in all
  std::vector<ReviewFace> faces;
};

// Groups ordered by size (then by their lowest face id), faces in a group by id. Pure; any
// thread may call it. `labels` holds one group label per face, from 0.
std::vector<ReviewFace> order_review(std::vector<FaceInfo> faces, const std::vector<int>& labels);

// The faces from `offset` on, at most `limit` of them, of the whole ordered review.
Task<ReviewPage> unassigned_faces(Catalogue& catalogue, asio::thread_pool& pool,
                                  std::int64_t offset, std::int64_t limit);

}  // namespace nimbrel
