// Visit marks of one query, reset in O(1): a node is visited when its mark
// equals the current generation, so starting a query only bumps a counter.
// The marks are cleared once every 2^16 - 1 queries, when the counter wraps.
// Marks are 16 bits wide, so those of a graph of a million nodes take 2 MiB
// and stay in a core's cache next to the records being scored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace vellox::hnsw {

class VisitedList {
 public:
  using Mark = uint16_t;

  void begin_query() {
    if (generation_ == std::numeric_limits<Mark>::max()) {
      std::fill(marks_.begin(), marks_.end(), Mark{0});
      generation_ = 1;
    } else {
      ++generation_;
    }
  }

  // Grows the marks so that ids below `count` need no growth while marking.
  void reserve(size_t count) {
    if (marks_.size() < count) marks_.resize(count, Mark{0});
  }

  // Starts a query over a graph of `nodes` nodes.
  void begin(size_t nodes) {
    begin_query();
    reserve(nodes);
  }

  bool is_visited(uint32_t id) const { return id < marks_.size() && marks_[id] == generation_; }
  // Marks `id`; returns whether it was marked already.
  bool test_and_mark(uint32_t id) {
    if (is_visited(id)) return true;
    mark(id);
    return false;
  }

  void mark(uint32_t id) {
    if (id >= marks_.size()) [[unlikely]]
      grow_past(id);
    marks_[id] = generation_;
  }

  void prefetch(uint32_t id) const {
    if (id < marks_.size()) __builtin_prefetch(marks_.data() + id);
  }

  Mark generation() const { return generation_; }
  // Lets a test reach the wrap-around without 65 535 queries.
  void set_generation_for_testing(Mark generation) { generation_ = generation; }

 private:
  [[gnu::noinline]] void grow_past(uint32_t id) {
    marks_.resize(static_cast<size_t>(id) + 1, Mark{0});
  }

  std::vector<Mark> marks_;
  Mark generation_ = 0;
};

}  // namespace vellox::hnsw
