// Exact (brute-force) nearest-neighbour search over the live records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "vellox/distance/metric.h"
#include "vellox/store/exact_scan_internal.h"
#include "vellox/store/record_store.h"
#include "vellox/store/types.h"

namespace vellox {

// The k nearest live records as (slot, reported distance), ascending by
// distance (NaN last), ties by ascending slot.
// REQUIRES: query.size() == records.dimensions().
std::vector<SlotDistance> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k, Metric metric);

// As brute_force_search, over the live records for which accept(slot) is
// true. accept runs once per live slot, in ascending slot order, before any
// distance is computed, so keep it cheap.
template <typename Accept>
std::vector<SlotDistance> brute_force_search_accepting(const RecordStore& records,
                                                       std::span<const float> query, size_t k,
                                                       Metric metric, const Accept& accept) {
  return exact_scan_internal::scan_accepting(records, query, k, metric, accept);
}

// Makes `pairs` (ascending by distance, live records that accept(slot)
// selects) hold min(k, such records), each once: pairs of dead slots and
// repeated slots are dropped, and when fewer remain, the nearest selected
// live records not among them are added from an exact scan, merged into
// one ascending order.
template <typename Accept>
void top_up_from_exact_scan(const RecordStore& records, std::span<const float> query, size_t k,
                            Metric metric, std::vector<SlotDistance>& pairs, const Accept& accept);

// The k nearest among `slots` as (slot, reported distance), each scored
// exactly, in the order of brute_force_search.
// REQUIRES: every slot is filled; query.size() == records.dimensions().
std::vector<SlotDistance> score_slots(const RecordStore& records, std::span<const float> query,
                                      size_t k, Metric metric, std::span<const Slot> slots);

// Copies id and metadata of each pair's record and scores its distance,
// skipping slots that are not live; keeps the order.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotDistance> hits,
                                                  Metric metric);

namespace exact_search_internal {

// Drops pairs of dead slots and the later pairs of a repeated slot; returns
// the slots kept, ascending.
std::vector<Slot> keep_live_and_distinct(const RecordStore& records,
                                         std::vector<SlotDistance>& pairs);
// Merges two ascending lists into `pairs`; among equal distances those of
// `pairs` come first.
void merge_ascending(std::vector<SlotDistance>& pairs, std::span<const SlotDistance> extra);

}  // namespace exact_search_internal

template <typename Accept>
void top_up_from_exact_scan(const RecordStore& records, std::span<const float> query, size_t k,
                            Metric metric, std::vector<SlotDistance>& pairs, const Accept& accept) {
  const size_t wanted = std::min(k, records.len());
  const std::vector<Slot> found = exact_search_internal::keep_live_and_distinct(records, pairs);
  if (pairs.size() >= wanted) return;
  const auto extra =
      brute_force_search_accepting(records, query, wanted - pairs.size(), metric, [&](Slot slot) {
        return !std::binary_search(found.begin(), found.end(), slot) && accept(slot);
      });
  exact_search_internal::merge_ascending(pairs, extra);
}

}  // namespace vellox
