// Graph candidates, ordered by the distance order of total_order.h with
// ties broken by node id.
#pragma once

#include <cstdint>

#include "vellox/distance/total_order.h"

namespace vellox::hnsw {

struct Candidate {
  float distance;
  uint32_t node_id;
};

// Distance first, then node id: a strict total order on candidates.
[[gnu::always_inline]] inline bool candidate_less(const Candidate& a, const Candidate& b) {
  const int32_t ka = distance_key(a.distance);
  const int32_t kb = distance_key(b.distance);
  return ka < kb || (ka == kb && a.node_id < b.node_id);
}

// Comparator objects (not function pointers) so sorts and heaps inline the
// comparison.
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};

// Heap comparators for std::push_heap / std::pop_heap.
struct NearestOnTop {  // min-heap: pops the nearest, ties to the smallest id
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};
struct FurthestOnTop {  // max-heap: top is the furthest, ties to the largest id
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};

}  // namespace vellox::hnsw
