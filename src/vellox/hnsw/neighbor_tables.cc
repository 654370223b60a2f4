/*
 * Keeps each node's neighbour lists in flat atomic arrays sized once from the nodes' drawn levels:
 * one record per node for level 0, and per-node runs of upper lists indexed through a prefix sum.
 * Readers walk the lists through for_each, copy or contains without locking. Writers hold the
 * node's spin lock and use try_append or assign, which store the slots before publishing the
 * count.
 */
#include "vellox/hnsw/neighbor_tables.h"

#include <algorithm>

#include "vellox/common/check.h"

namespace vellox::hnsw {

NeighborTables::NeighborTables(std::vector<uint8_t> levels, size_t m)
    : levels_(std::move(levels)), m_(m), capacity0_(3 * m), capacity_upper_(2 * m) {
  const size_t n = levels_.size();
  // Each level-0 record is a count word followed by capacity0_ slots, so m = 16 gives 49 words per
  // node; the value-initialisation starts every count at zero.
  level0_.reset(new std::atomic<uint32_t>[n * (capacity0_ + 1)]());
  first_upper_list_.resize(n, 0);
  // Prefix sum of levels: for levels {0, 2, 1} the first upper lists are {0, 0, 2} and three upper
  // lists exist in total, so node 1's level-2 list is list 0 + 2 - 1 = 1.
  for (size_t i = 0; i < n; ++i) {
    first_upper_list_[i] = static_cast<uint32_t>(upper_list_count_);
    upper_list_count_ += levels_[i];
  }
  upper_slots_.reset(new std::atomic<uint32_t>[upper_list_count_ * capacity_upper_]());
  upper_counts_.reset(new std::atomic<uint32_t>[upper_list_count_]());
  locks_.reset(new tbb::spin_mutex[n]);
}

void NeighborTables::copy(uint32_t node, size_t level, std::vector<uint32_t>& out) const {
  out.clear();
  for_each(node, level, [&](uint32_t id) { out.push_back(id); });
}

bool NeighborTables::contains(uint32_t node, size_t level, uint32_t id) const {
  bool found = false;
  for_each(node, level, [&](uint32_t n) { found |= n == id; });
  return found;
}

bool NeighborTables::try_append(uint32_t node, size_t level, uint32_t id) {
  VELLOX_CHECK(has_level(node, level));
  std::atomic<uint32_t>& counter = count_of(node, level);
  // A relaxed load is enough because only the lock holder writes this counter.
  const uint32_t n = counter.load(std::memory_order_relaxed);
  if (n >= capacity(level)) return false;
  slots_of(node, level)[n].store(id, std::memory_order_relaxed);
  // The release store makes the slot written above visible to any reader whose acquire load sees
  // the new count.
  counter.store(n + 1, std::memory_order_release);
  return true;
}

void NeighborTables::assign(uint32_t node, size_t level, std::span<const uint32_t> ids) {
  VELLOX_CHECK(has_level(node, level));
  VELLOX_CHECK(ids.size() <= capacity(level));
  std::atomic<uint32_t>* slots = slots_of(node, level);
  for (size_t i = 0; i < ids.size(); ++i) slots[i].store(ids[i], std::memory_order_relaxed);
  count_of(node, level).store(static_cast<uint32_t>(ids.size()), std::memory_order_release);
}

size_t NeighborTables::memory_usage() const {
  const size_t n = levels_.size();
  // Adds the level-0 records, one lock per node, the level byte and first-list index per node, and
  // each upper list's slots plus its count word.
  return n * (capacity0_ + 1) * sizeof(uint32_t) + n * sizeof(tbb::spin_mutex) +
         n * (sizeof(uint8_t) + sizeof(uint32_t)) +
         upper_list_count_ * (capacity_upper_ + 1) * sizeof(uint32_t);
}

}  // namespace vellox::hnsw
