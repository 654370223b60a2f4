#include "vellox/store/exact_search.h"

#include <algorithm>
#include <iterator>

#include <absl/container/flat_hash_set.h>

namespace vellox {

std::vector<SlotDistance> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k,
                                             Metric metric) {
  return exact_scan_internal::scan_accepting(records, query, k, metric, [](Slot) { return true; });
}

void top_up_from_exact_scan(const RecordStore& records, std::span<const float> query, size_t k,
                            Metric metric, std::vector<SlotDistance>& pairs) {
  std::erase_if(pairs, [&](const SlotDistance& pair) { return !records.is_live(pair.slot); });
  std::vector<Slot> found;
  found.reserve(pairs.size());
  for (const SlotDistance& pair : pairs) found.push_back(pair.slot);
  std::sort(found.begin(), found.end());
  if (std::adjacent_find(found.begin(), found.end()) != found.end()) {
    // A slot listed twice keeps its first (nearest) place.
    absl::flat_hash_set<Slot> seen;
    std::erase_if(pairs, [&](const SlotDistance& pair) { return !seen.insert(pair.slot).second; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  const size_t wanted = std::min(k, records.len());
  if (pairs.size() >= wanted) return;

  const auto extra = brute_force_search_accepting(
      records, query, wanted - pairs.size(), metric,
      [&](Slot slot) { return !std::binary_search(found.begin(), found.end(), slot); });
  // Graph and exact distances of one record are the same number (the same
  // kernels on the same floats), so one merge gives one ascending order;
  // among equal distances the graph's answers come first.
  std::vector<SlotDistance> merged;
  merged.reserve(pairs.size() + extra.size());
  std::merge(pairs.begin(), pairs.end(), extra.begin(), extra.end(), std::back_inserter(merged),
             [](const SlotDistance& a, const SlotDistance& b) {
               return distance_less(a.distance, b.distance);
             });
  pairs = std::move(merged);
}

std::vector<SlotDistance> score_slots(const RecordStore& records, std::span<const float> query,
                                      size_t k, Metric metric, std::span<const Slot> slots) {
  if (k == 0 || slots.empty()) return {};
  const size_t dim = records.dimensions();
  VELLOX_CHECK(query.size() == dim);
  const float* q = query.data();
  const float query_norm = metric == Metric::Cosine ? std::sqrt(norm_squared(q, dim)) : 0.0f;
  std::vector<SlotDistance> hits;
  hits.reserve(slots.size());
  for (const Slot slot : slots) {
    const float* v = records.vector(slot).data();
    float distance = 0.0f;
    switch (metric) {
      case Metric::L2:
        distance = l2_distance(q, v, dim);
        break;
      case Metric::Cosine:
        distance = cosine_distance_precomputed(q, v, dim, query_norm);
        break;
      case Metric::InnerProduct:
        distance = -dot_product(q, v, dim);
        break;
    }
    hits.push_back({slot, distance});
  }
  if (saturating_mul(4, k) < hits.size()) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                     exact_scan_internal::HitLess{});
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), exact_scan_internal::HitLess{});
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const SlotDistance> hits) {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const SlotDistance& hit : hits) {
    if (!records.is_live(hit.slot)) continue;
    const RecordEntry& entry = records.entry(hit.slot);
    results.push_back(
        {entry.id, hit.distance, entry.metadata ? *entry.metadata : default_metadata()});
  }
  return results;
}

}  // namespace vellox
