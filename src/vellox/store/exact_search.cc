/*
 * Holds the out-of-line parts of exact search. Whole-store scans and scans of a given slot list
 * both run through exact_scan_internal::exact_pass. keep_live_and_distinct and merge_ascending
 * clean a list of hits and add freshly scanned ones for top_up_from_exact_scan.
 * slots_to_search_results turns (slot, distance) hits into results with id, distance, score and
 * metadata.
 */
#include "vellox/store/exact_search.h"

#include <algorithm>
#include <iterator>

#include "vellox/distance/metrics.h"

#include <absl/container/flat_hash_set.h>

namespace vellox {

std::vector<SlotDistance> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k,
                                             Metric metric) {
  // An accept that is always true makes this a scan of every live record.
  return exact_scan_internal::scan_accepting(records, query, k, metric, [](Slot) { return true; });
}

namespace exact_search_internal {

std::vector<Slot> keep_live_and_distinct(const RecordStore& records,
                                         std::vector<SlotDistance>& pairs) {
  // Dead slots go first, so `found` and the duplicate check see only live ones.
  std::erase_if(pairs, [&](const SlotDistance& pair) { return !records.is_live(pair.slot); });
  std::vector<Slot> found;
  found.reserve(pairs.size());
  for (const SlotDistance& pair : pairs) found.push_back(pair.slot);
  std::sort(found.begin(), found.end());
  // Sorting makes any repeat adjacent, so the hash-set pass runs only when there is one. For
  // example, slots 7, 3, 7 sort to 3, 7, 7; the second 7 pair is erased and `found` becomes 3, 7.
  if (std::adjacent_find(found.begin(), found.end()) != found.end()) {
    // A slot listed twice keeps its first (nearest) place.
    absl::flat_hash_set<Slot> seen;
    std::erase_if(pairs, [&](const SlotDistance& pair) { return !seen.insert(pair.slot).second; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  return found;
}

void merge_ascending(std::vector<SlotDistance>& pairs, std::span<const SlotDistance> extra) {
  // Graph and exact distances of one record are the same number (the same
  // kernels on the same floats), so one merge gives one ascending order;
  // among equal distances the graph's answers come first.
  std::vector<SlotDistance> merged;
  merged.reserve(pairs.size() + extra.size());
  // The comparator looks at distance alone, so both inputs must already be ascending under
  // distance_less.
  std::merge(pairs.begin(), pairs.end(), extra.begin(), extra.end(), std::back_inserter(merged),
             [](const SlotDistance& a, const SlotDistance& b) {
               return distance_less(a.distance, b.distance);
             });
  pairs = std::move(merged);
}

}  // namespace exact_search_internal

std::vector<SlotDistance> score_slots(const RecordStore& records, std::span<const float> query,
                                      size_t k, Metric metric, std::span<const Slot> slots) {
  // The slot count bounds how many are visited; exact_pass uses it to choose between heap
  // selection and a full sort.
  return exact_scan_internal::exact_pass(records, query, k, metric, slots.size(),
                                         [&](const auto& visit) {
                                           for (const Slot slot : slots) visit(slot);
                                         });
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotDistance> hits,
                                                  Metric metric) {
  // Every entry is prefetched before any is read, so their loads can overlap.
  for (const SlotDistance& hit : hits) records.prefetch_entry(hit.slot);
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  with_metric(metric, [&]<typename MetricKind>(MetricKind) {
    for (const SlotDistance& hit : hits) {
      if (!records.is_live(hit.slot)) continue;
      const RecordEntry& entry = records.entry(hit.slot);
      const std::optional<Json>& metadata = entry.metadata();
      // Absent metadata and an empty object are both reported as no metadata.
      const bool empty = !metadata || (metadata->is_object() && metadata->empty());
      results.push_back({entry.id, hit.distance, MetricKind::score(hit.distance),
                         empty ? std::nullopt : metadata});
    }
  });
  return results;
}

}  // namespace vellox
