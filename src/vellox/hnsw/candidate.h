// Graph candidates, ordered by the distance order of total_order.h with
// ties broken by node id, the newest node first.
//
// Among equal distances the newest node wins everywhere: in the result
// lists of the layer search, in the lists handed to neighbour selection and
// in the re-pruning of an existing list. Exact duplicates are the case that
// matters. Were the oldest node to win, every new copy would link to the
// same oldest copies, whose full lists then drop the reverse link again: the
// new copy would have no in-links and no search could reach it. Preferring
// the newest keeps each new node in the lists of the nodes it links to until
// newer ones take its place. Distinct distances are ordered as before.
#pragma once

#include <cstdint>

#include "vellox/distance/total_order.h"

namespace vellox::hnsw {

struct Candidate {
  float distance;
  uint32_t node_id;
};

// Distance first, then the larger node id: a strict total order on
// candidates.
[[gnu::always_inline]] inline bool candidate_less(const Candidate& a, const Candidate& b) {
  const int32_t ka = distance_key(a.distance);
  const int32_t kb = distance_key(b.distance);
  return ka < kb || (ka == kb && a.node_id > b.node_id);
}

// Comparator objects (not function pointers) so sorts and heaps inline the
// comparison.
struct CandidateLess {
  [[gnu::always_inline]] bool operator()(const Candidate& a, const Candidate& b) const {
    return candidate_less(a, b);
  }
};

// Heap comparators for std::push_heap / std::pop_heap.
struct NearestOnTop {  // min-heap: pops the nearest, ties to the newest node
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};
struct FurthestOnTop {  // max-heap: top is the furthest, ties to the oldest node
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};

}  // namespace vellox::hnsw
