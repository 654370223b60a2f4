// Graph candidates and the one ordering every graph component sorts by.
//
// Distances are ordered by the IEEE total order with every NaN, whatever its
// sign bit, placed after +infinity. A zero vector under the cosine metric has
// a NaN distance, and an overflowing dot product can give a negative NaN;
// both must sink below every real neighbour. Comparisons that treat NaN as
// "equal" are not an ordering at all and let such hits displace true
// neighbours, so nothing in the graph sorts with raw float comparisons.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "vellox/distance/total_order.h"

namespace vellox::hnsw {

// Integer key whose order is the NaN-last total order of the distance.
[[gnu::always_inline]] inline int32_t distance_key(float distance) {
  return std::isnan(distance) ? std::numeric_limits<int32_t>::max() : total_order_key(distance);
}

[[gnu::always_inline]] inline bool distance_less(float a, float b) {
  return distance_key(a) < distance_key(b);
}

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
