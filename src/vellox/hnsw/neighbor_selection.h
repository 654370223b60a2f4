// The neighbour-selection heuristic: keep a candidate only if it is closer to
// the base point than to every neighbour already kept, so lists spread over
// directions instead of piling up in one cluster; then refill with the
// discarded candidates, nearest first, up to m.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/hnsw/candidate.h"

namespace vellox::hnsw {

// `candidates` hold (id, distance to the base) in ascending order;
// `pair_distance(a, b)` is the graph distance between two stored nodes.
// Writes at most m ids to `out`.
template <typename PairDistance>
void select_neighbors_heuristic_into(std::span<const Candidate> candidates, size_t m,
                                     const PairDistance& pair_distance, std::vector<uint32_t>& out,
                                     std::vector<uint32_t>& discarded) {
  out.clear();
  discarded.clear();
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) out.push_back(c.node_id);
    return;
  }
  for (const Candidate& c : candidates) {
    if (out.size() >= m) break;  // full: later candidates could only be refills
    // A NaN distance to the base (a zero vector under cosine) says nothing
    // about direction; such candidates only fill places nobody else wants.
    bool keep = !std::isnan(c.distance);
    for (size_t i = 0; keep && i < out.size(); ++i) {
      const uint32_t kept = out[i];
      // Ties keep the candidate; NaN distances never discard it.
      if (distance_less(pair_distance(c.node_id, kept), c.distance)) keep = false;
    }
    (keep ? out : discarded).push_back(c.node_id);
  }
  for (const uint32_t id : discarded) {
    if (out.size() >= m) break;
    out.push_back(id);
  }
}

// Re-selects the list of `base` from `ids`, computing the distances itself.
// Sorting uses the NaN-last order, so a zero vector under the cosine metric
// cannot push a real neighbour out of the list.
template <typename PairDistance>
void reselect_neighbors_into(uint32_t base, std::span<const uint32_t> ids, size_t m,
                             const PairDistance& pair_distance, std::vector<Candidate>& pairs,
                             std::vector<uint32_t>& out, std::vector<uint32_t>& discarded) {
  pairs.clear();
  for (const uint32_t id : ids) pairs.push_back({pair_distance(base, id), id});
  std::sort(pairs.begin(), pairs.end(), CandidateLess{});
  select_neighbors_heuristic_into(std::span<const Candidate>(pairs), m, pair_distance, out,
                                  discarded);
}

}  // namespace vellox::hnsw
