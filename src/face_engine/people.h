// People: every stored face embedding clustered by DBSCAN (cosine distance 0.5, at least
// two faces) and the `people` table rebuilt from the clusters, one person per cluster.
//
// A rebuild keeps what the user corrected (database/people_edits.h). The user's people
// keep their rows, and the faces pinned to them stay. Every face is clustered; a cluster
// holding pinned faces hands its other faces to the people of those pins (when it holds
// pins of several people, each face goes to the person of its nearest pinned face), and
// never to a person the face was taken from. The other clusters become new people, named
// by the majority rule: a new person holding the majority of an automatic person's faces
// carries a name the user gave it, where that person's faces are also the largest share
// among the new person's earlier people. The rest get "Person {n}", numbered in cluster
// order and skipping names the user's people hold; without user's people n is the cluster
// number + 1. Ids of automatic people change on every rebuild.
//
// cluster_faces is a coroutine on the loop; reading and the rebuild run on the catalogue's
// threads, the clustering on the worker pool (with threads of its own for every core).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "database/catalogue.h"
#include "database/faces_store.h"

namespace nimbrel {

inline constexpr double FACE_CLUSTER_EPS = 0.5;
inline constexpr int FACE_CLUSTER_MIN_FACES = 2;

// The result of a clustering. faces_total and outliers are absent when there were fewer
// than two embeddings and nothing was changed.
struct ClusterSummary {
  std::int64_t people_found = 0;
  std::int64_t faces_clustered = 0;
  std::optional<std::int64_t> faces_total;
  std::optional<std::int64_t> outliers;
};

// The summary's keys in their fixed order, appended to `event`.
void append_summary(Json& event, const ClusterSummary& summary);

// Parses an embedding text (a JSON array of numbers) onto the end of `out`; returns how
// many numbers it held. Throws std::invalid_argument when the text is not valid JSON or
// not a flat array of numbers.
std::size_t parse_embedding(std::string_view text, std::vector<double>& out);

// The people to create for cluster labels (one per face, -1 noise) of the faces
// `face_ids`, given who the faces belonged to before. Names of the form "Person {n}" are
// the system's own and are never carried over.
std::vector<NewPerson> name_people(const std::vector<std::int64_t>& face_ids,
                                   const std::vector<int>& labels,
                                   const std::vector<FacePerson>& before);

// The whole rebuild for cluster labels (one per face, -1 noise) of the faces `face_ids`
// with their embeddings `values` (`dim` per face): the user's people with the unpinned
// faces they gain, then the new automatic people.
std::vector<NewPerson> plan_people(const std::vector<std::int64_t>& face_ids,
                                   const std::vector<int>& labels,
                                   const std::vector<double>& values, std::size_t dim,
                                   const std::vector<FacePerson>& before,
                                   const std::vector<FaceRejection>& rejections,
                                   const std::vector<std::string>& user_names);

// Clusters every face and rebuilds the people in one transaction. Throws (changing
// nothing) when an embedding is not valid JSON or the embeddings differ in length.
Task<ClusterSummary> cluster_faces(Catalogue& catalogue, asio::thread_pool& pool);

}  // namespace nimbrel
