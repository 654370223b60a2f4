// Per-thread marks of the nodes a graph query has visited, with a parent
// slot per node. A query starts by taking a new generation, so clearing
// costs nothing, and a mark or parent lookup is an array access instead of
// a hash lookup. Each thread has its own: queries run under a shared lock,
// several at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellox {

class VisitMarks {
 public:
  // The calling thread's marks number `which` (a query may use up to three
  // sets at once), cleared for a query over `node_count` nodes. Valid until
  // the thread's next call with the same `which`.
  static VisitMarks& for_query(size_t node_count, size_t which = 0) {
    thread_local VisitMarks marks[3];
    marks[which].begin(node_count);
    return marks[which];
  }

  // Marks the node; false when it was marked already.
  bool mark(uint32_t node) {
    if (generation_of_[node] == generation_) return false;
    generation_of_[node] = generation_;
    return true;
  }
  bool marked(uint32_t node) const { return generation_of_[node] == generation_; }
  // The parent recorded with set_parent(); only for marked nodes.
  uint32_t parent(uint32_t node) const { return parent_[node]; }
  void set_parent(uint32_t node, uint32_t parent) {
    if (parent_.size() < generation_of_.size()) parent_.resize(generation_of_.size());
    parent_[node] = parent;
  }

 private:
  void begin(size_t node_count) {
    if (generation_of_.size() < node_count) generation_of_.resize(node_count, 0);
    if (++generation_ == 0) {
      // After 2^32 queries: old marks could read as new ones.
      std::fill(generation_of_.begin(), generation_of_.end(), 0);
      generation_ = 1;
    }
  }

  std::vector<uint32_t> generation_of_;
  std::vector<uint32_t> parent_;
  uint32_t generation_ = 0;
};

}  // namespace vellox
