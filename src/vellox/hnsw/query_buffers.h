// Per-thread scratch of the graph algorithms: visit marks, the two heaps of
// the layer search and the lists insertion and neighbour selection need.
// Each thread owns one set, created on its first use and kept for the life
// of the thread; the arrays only grow, so once they have reached the size a
// graph needs, searching and inserting allocate nothing.
//
// A set is leased for one whole operation (a search, an insert). Leasing it
// again on the same thread before the first lease ends is a bug and aborts:
// it would mean two operations overwriting each other's heaps.
#pragma once

#include <cstdint>
#include <vector>

#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/visited_list.h"

namespace vellox::hnsw {

struct QueryBuffers {
  VisitedList visited;
  std::vector<Candidate> candidates;  // min-heap (NearestOnTop)
  std::vector<Candidate> working;     // max-heap of the best ef (FurthestOnTop)
  std::vector<uint32_t> unvisited;    // neighbours gathered from one expansion
  std::vector<Candidate> results;     // the last layer search, ascending

  // Insertion and neighbour selection.
  std::vector<uint32_t> entry_points;
  std::vector<Candidate> level_candidates;  // a copy of one level's results
  std::vector<uint32_t> selected;
  std::vector<uint32_t> discarded;
  std::vector<uint32_t> reverse_list;
  std::vector<Candidate> reprune_pairs;
  std::vector<uint32_t> reprune_selected;
  std::vector<uint32_t> reprune_discarded;

  bool in_use = false;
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
