/*
 * Builds one page of the faces not yet assigned to a person, with similar faces next to each
 * other. unassigned_faces() reads the whole set through the catalogue, clusters and orders it on
 * the pool, and cuts out the page last. Group numbers and sizes therefore also count faces outside
 * the page. The order is worked out afresh on each call, so successive pages line up only while
 * the set stays the same.
 */
#include "face_engine/face_review.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "face_engine/dbscan.h"
#include "face_engine/people.h"

namespace nimbrel {

namespace {

// `values` holds the embeddings end to end, `dim` numbers per face in the order of `faces`: with
// 512 values, face 3 starts at index 1536.
struct Unassigned {
  std::vector<FaceInfo> faces;
  std::vector<double> values;
  std::size_t dim = 0;
};

Unassigned read_unassigned(Connection& c) {
  Unassigned u;
  for_each_unassigned_face(c, [&u](const FaceInfo& face, std::string_view text) {
    std::size_t n = 0;
    try {
      n = parse_embedding(text, u.values);
    } catch (const std::invalid_argument& err) {
      throw std::invalid_argument("Face " + std::to_string(face.id) + ": " + err.what());
    }
    // The first face sets the length. A later one that differs is refused, as it would shift the
    // start of the embeddings after it.
    if (u.faces.empty()) u.dim = n;
    if (n != u.dim)
      throw std::invalid_argument("Face embeddings differ in length (face " +
                                  std::to_string(face.id) + ")");
    u.faces.push_back(face);
  });
  return u;
}

}  // namespace

// `labels[i]` belongs to `faces[i]`, so there must be a label for each face.
std::vector<ReviewFace> order_review(std::vector<FaceInfo> faces, const std::vector<int>& labels) {
  std::map<int, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < faces.size(); ++i) members[labels[i]].push_back(i);
  std::vector<std::vector<std::size_t>*> groups;
  for (auto& [label, list] : members) {
    // Sorting by id puts the lowest id at the front, which the ordering of groups below uses to
    // break ties.
    std::sort(list.begin(), list.end(),
              [&faces](std::size_t a, std::size_t b) { return faces[a].id < faces[b].id; });
    groups.push_back(&list);
  }
  // Larger groups come first. Of two pairs with ids {7, 9} and {3, 5}, the second leads because 3
  // is below 7.
  std::stable_sort(groups.begin(), groups.end(), [&faces](const auto* a, const auto* b) {
    if (a->size() != b->size()) return a->size() > b->size();
    return faces[a->front()].id < faces[b->front()].id;
  });
  std::vector<ReviewFace> out;
  out.reserve(faces.size());
  // The group number sent out is the position after sorting, not the clustering label.
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::size_t i : *groups[g])
      out.push_back(
          {faces[i], static_cast<std::int64_t>(g), static_cast<std::int64_t>(groups[g]->size())});
  return out;
}

Task<ReviewPage> unassigned_faces(Catalogue& catalogue, asio::thread_pool& pool,
                                  std::int64_t offset, std::int64_t limit) {
  Unassigned u = co_await catalogue.run_read([](Connection& c) { return read_unassigned(c); });
  const std::size_t n = u.faces.size();
  std::vector<ReviewFace> ordered = co_await run_on(pool, [&u, n] {
    std::vector<int> labels(n, 0);
    if (n > 1 && u.dim > 0) {
      DbscanOptions o;
      o.eps = FACE_REVIEW_EPS;
      // With a minimum of 1 a face without neighbours forms its own group instead of being noise.
      o.min_samples = 1;
      labels = dbscan_cosine(u.values, n, u.dim, o);
    } else {
      for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<int>(i);
    }
    return order_review(std::move(u.faces), labels);
  });
  ReviewPage page;
  page.total = static_cast<std::int64_t>(ordered.size());
  // A negative offset starts at 0 and one past the end gives an empty page. With 10 faces, offset
  // 8 and limit 5 yield the last two.
  const auto from = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)), ordered.size());
  const auto to = std::min<std::size_t>(ordered.size(), from + static_cast<std::size_t>(limit));
  page.faces.assign(ordered.begin() + static_cast<std::ptrdiff_t>(from),
                    ordered.begin() + static_cast<std::ptrdiff_t>(to));
  co_return page;
}

}  // namespace nimbrel
