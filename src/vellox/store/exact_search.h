// Exact (brute-force) nearest-neighbour search over the live records.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vellox/distance/metric.h"
#include "vellox/store/record_store.h"
#include "vellox/store/types.h"

namespace vellox {

// The k nearest live records as (slot, reported distance), ascending by the
// IEEE total order of the distance, ties by ascending slot.
// REQUIRES: query.size() == records.dimensions().
std::vector<SlotDistance> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k, Metric metric);

// The k nearest among `slots` as (slot, reported distance), each scored
// exactly, in the order of brute_force_search.
// REQUIRES: every slot is filled; query.size() == records.dimensions().
std::vector<SlotDistance> score_slots(const RecordStore& records, std::span<const float> query,
                                      size_t k, Metric metric, std::span<const Slot> slots);

// Copies id and metadata of each pair's record, skipping slots that are not
// live; keeps the order.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotDistance> hits);

}  // namespace vellox
