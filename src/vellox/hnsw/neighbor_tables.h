// The neighbour lists of a graph under concurrent construction.
//
// Every node has a level-0 list and one list per upper level it drew, each
// with room for a few more links than the finished graph keeps, so that
// reverse links can be appended without pruning on the spot. When a list's
// room runs out its owner prunes it right away, which bounds the tables at
// 1.5 times the level-0 links of the final graph (plus the rare upper lists);
// lists that merely exceed their target are pruned once, at the end.
//
// Counts are 32 bits wide: they hold any list length an accepted M allows.
// A level-0 list keeps its count in the word before its slots, so an
// expansion reads one run of memory rather than a count from one array and
// slots from another.
//
// Thread safety: readers copy lists without locks (an acquire load of the
// count, then the slots; a list being rewritten may be seen half old, half
// new, but every id in it is a valid node). Writers hold the node's lock and
// publish the slots before the count with a release store.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tbb/spin_mutex.h>

namespace vellox::hnsw {

class NeighborTables {
 public:
  // One entry of `levels` per node: the node's drawn level.
  NeighborTables(std::vector<uint8_t> levels, size_t m);

  size_t size() const { return levels_.size(); }
  uint8_t level_of(uint32_t node) const { return levels_[node]; }
  size_t target(size_t level) const { return level == 0 ? 2 * m_ : m_; }
  size_t capacity(size_t level) const { return level == 0 ? capacity0_ : capacity_upper_; }
  bool has_level(uint32_t node, size_t level) const { return level <= levels_[node]; }

  [[gnu::always_inline]] size_t count(uint32_t node, size_t level) const {
    if (!has_level(node, level)) return 0;
    return std::min<size_t>(count_of(node, level).load(std::memory_order_acquire), capacity(level));
  }
  template <typename F>
  [[gnu::always_inline]] void for_each(uint32_t node, size_t level, F&& f) const {
    if (!has_level(node, level)) return;
    const std::atomic<uint32_t>* slots = slots_of(node, level);
    const size_t n = count(node, level);
    for (size_t i = 0; i < n; ++i) f(slots[i].load(std::memory_order_relaxed));
  }
  void copy(uint32_t node, size_t level, std::vector<uint32_t>& out) const;
  bool contains(uint32_t node, size_t level, uint32_t id) const;

  tbb::spin_mutex& lock(uint32_t node) { return locks_[node]; }
  // REQUIRES: the node's lock is held. Fails when the list is full.
  bool try_append(uint32_t node, size_t level, uint32_t id);
  // REQUIRES: the node's lock is held and ids.size() <= capacity(level).
  void assign(uint32_t node, size_t level, std::span<const uint32_t> ids);

  size_t memory_usage() const;

 private:
  // A level-0 record: the count, then capacity0_ slots.
  std::atomic<uint32_t>* level0_record(uint32_t node) const {
    return level0_.get() + static_cast<size_t>(node) * (capacity0_ + 1);
  }
  std::atomic<uint32_t>* slots_of(uint32_t node, size_t level) const {
    if (level == 0) return level0_record(node) + 1;
    const size_t list = first_upper_list_[node] + level - 1;
    return upper_slots_.get() + list * capacity_upper_;
  }
  std::atomic<uint32_t>& count_of(uint32_t node, size_t level) const {
    if (level == 0) return *level0_record(node);
    return upper_counts_[first_upper_list_[node] + level - 1];
  }

  std::vector<uint8_t> levels_;
  size_t m_;
  size_t capacity0_;
  size_t capacity_upper_;
  std::unique_ptr<std::atomic<uint32_t>[]> level0_;  // per node: count, slots
  std::vector<uint32_t> first_upper_list_;           // per node, index of its level-1 list
  size_t upper_list_count_ = 0;
  std::unique_ptr<std::atomic<uint32_t>[]> upper_slots_;
  std::unique_ptr<std::atomic<uint32_t>[]> upper_counts_;
  std::unique_ptr<tbb::spin_mutex[]> locks_;
};

}  // namespace vellox::hnsw
