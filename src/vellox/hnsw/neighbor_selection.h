// The neighbour-selection heuristic: keep a candidate only if it is closer to
// the base point than to every neighbour already kept, so lists spread over
// directions instead of piling up in one cluster; then refill with the
// discarded candidates, nearest first, up to m.
//
// Copies (candidates whose vector is bit for bit that of an earlier
// candidate) wait behind every other discarded candidate. A list gains
// nothing from a second link to the same point, and without this rule a node
// among many copies would fill its whole list with them: such a list never
// keeps a link to anything else, so a cluster of copies would become a part
// of the graph that searches enter but never leave. Copies have equal
// distances to the base, so data without ties is selected exactly as before.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/hnsw/candidate.h"

namespace vellox::hnsw {

// Scratch lists of one selection.
struct SelectionScratch {
  std::vector<uint32_t> discarded;
  std::vector<uint32_t> copies;
};

// `candidates` hold (id, distance to the base) in ascending order;
// `pair_distance(a, b)` is the graph distance between two stored nodes and
// `same_vector(a, b)` tells whether they store identical vectors. Writes at
// most m ids to `out`.
template <typename PairDistance, typename SameVector>
void select_neighbors_heuristic_into(std::span<const Candidate> candidates, size_t m,
                                     const PairDistance& pair_distance,
                                     const SameVector& same_vector, std::vector<uint32_t>& out,
                                     SelectionScratch& scratch) {
  out.clear();
  scratch.discarded.clear();
  scratch.copies.clear();
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) out.push_back(c.node_id);
    return;
  }
  // Identical vectors have identical distances to the base, so a copy can
  // only follow its original within a run of equal distances.
  size_t run_start = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (out.size() >= m) break;  // full: later candidates could only be refills
    const Candidate& c = candidates[i];
    if (distance_key(c.distance) != distance_key(candidates[run_start].distance)) run_start = i;
    bool is_copy = false;
    for (size_t j = run_start; j < i && !is_copy; ++j) {
      is_copy = same_vector(c.node_id, candidates[j].node_id);
    }
    if (is_copy) {
      scratch.copies.push_back(c.node_id);
      continue;
    }
    // A NaN distance to the base (a zero vector under cosine) says nothing
    // about direction; such candidates only fill places nobody else wants.
    bool keep = !std::isnan(c.distance);
    for (size_t k = 0; keep && k < out.size(); ++k) {
      // Ties keep the candidate; NaN distances never discard it.
      if (distance_less(pair_distance(c.node_id, out[k]), c.distance)) keep = false;
    }
    (keep ? out : scratch.discarded).push_back(c.node_id);
  }
  for (const auto* refill : {&scratch.discarded, &scratch.copies}) {
    for (const uint32_t id : *refill) {
      if (out.size() >= m) return;
      out.push_back(id);
    }
  }
}

// Re-selects the list of `base` from `ids`, computing the distances itself.
// Sorting uses the candidate order (NaN last), so a zero vector under the
// cosine metric cannot push a real neighbour out of the list, and among
// equal distances the newest node comes first.
template <typename PairDistance, typename SameVector>
void reselect_neighbors_into(uint32_t base, std::span<const uint32_t> ids, size_t m,
                             const PairDistance& pair_distance, const SameVector& same_vector,
                             std::vector<Candidate>& pairs, std::vector<uint32_t>& out,
                             SelectionScratch& scratch) {
  pairs.clear();
  for (const uint32_t id : ids) pairs.push_back({pair_distance(base, id), id});
  std::sort(pairs.begin(), pairs.end(), CandidateLess{});
  select_neighbors_heuristic_into(std::span<const Candidate>(pairs), m, pair_distance, same_vector,
                                  out, scratch);
}

}  // namespace vellox::hnsw
