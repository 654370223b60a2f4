// Per-thread scratch of the graph algorithms: visit marks, the two heaps of
// the layer search and the lists insertion and neighbour selection need.
// Each thread owns one set, created on its first use and kept for the life
// of the thread; the arrays only grow, so once they have reached the size a
// graph needs, searching and inserting allocate nothing.
//
// A set is leased for one whole operation (a search, an insert). Leases on
// one thread nest: a thread that waits inside an operation (for the segment
// tasks of its query, say) may run another operation's task meanwhile, and
// that task leases the next set of the thread's small stack of sets. Leases
// end in reverse order, as nested scopes do, so the stack only grows to the
// deepest nesting seen and nothing is allocated per query.
#pragma once

#include <cstdint>
#include <vector>

#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/neighbor_selection.h"
#include "vellox/hnsw/scalar_params.h"
#include "vellox/hnsw/visited_list.h"

namespace vellox::hnsw {

struct QueryBuffers {
  VisitedList visited;
  std::vector<Candidate> candidates;  // min-heap (NearestOnTop)
  std::vector<Candidate> working;     // max-heap of the best ef (FurthestOnTop)
  std::vector<uint32_t> unvisited;    // neighbours gathered from one expansion
  std::vector<float> distances;       // their distances, scored before any is admitted
  std::vector<Candidate> results;     // the last layer search, ascending
  std::vector<uint32_t> rejected;     // filtered search: rejected neighbours of one expansion
  QueryPrep prep;                     // the query prepared for quantized distances
  std::vector<float> dequantized;     // one node's decoded codes (insertion into codes)

  // Insertion and neighbour selection.
  std::vector<uint32_t> entry_points;
  std::vector<Candidate> level_candidates;  // a copy of one level's results
  std::vector<uint32_t> selected;
  SelectionScratch selection;
  std::vector<uint32_t> reverse_list;
  std::vector<Candidate> reprune_pairs;
  std::vector<uint32_t> reprune_selected;
  SelectionScratch reprune_selection;
};

class QueryBuffersLease {
 public:
  QueryBuffersLease();
  ~QueryBuffersLease();
  QueryBuffersLease(const QueryBuffersLease&) = delete;
  QueryBuffersLease& operator=(const QueryBuffersLease&) = delete;

  QueryBuffers& operator*() const { return *buffers_; }
  QueryBuffers* operator->() const { return buffers_; }

 private:
  QueryBuffers* buffers_;
};

}  // namespace vellox::hnsw
