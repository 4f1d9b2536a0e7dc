// DBSCAN over cosine distance (1 - cosine similarity), exact: the labels are those of the
// published definition computed pair by pair, but without computing most pairs in full.
//
// A point is a core point when at least `min_samples` points, itself included, lie at a
// distance of at most `eps` from it. Clusters are the maximal sets of core points linked
// by chains of neighbouring core points, plus the non-core points within `eps` of one of
// them (such a border point joins the cluster of its lowest-numbered core neighbour);
// every other point is noise, labelled -1. Clusters are numbered from 0 in the order of
// their lowest-numbered point. A vector of zeros has similarity 0 to everything.
//
// How: every vector is scaled to unit length and rounded to 8-bit integers with its own
// scale, which bounds the error of an integer dot product rigorously. The upper triangle
// of all pairs is computed in integer tiles (AVX-512 VNNI or BW where the processor has it);
// a pair whose similarity is certainly below the threshold is dropped, one certainly above
// it is a neighbour, and only the few in between are computed exactly in double precision
// from the original values. Tiles whose points are already known to be connected core
// points are skipped. Union-find joins the neighbours.
//
// Pure function of its arguments; runs on `threads` threads of its own (0: one per core)
// and returns when they are done. Any thread may call it.
#pragma once

#include <cstddef>
#include <vector>

namespace nimbrel {

struct DbscanOptions {
  double eps = 0.5;
  int min_samples = 2;
  unsigned threads = 0;
  // Tests only: use the portable integer kernel even where the vector one is available.
  bool portable_kernel = false;
};

// `data` holds n rows of `dim` values each, row after row.
std::vector<int> dbscan_cosine(const std::vector<double>& data, std::size_t n, std::size_t dim,
                               const DbscanOptions& options = {});

}  // namespace nimbrel
