#include "vellox/store/exact_search.h"

#include <algorithm>
#include <cmath>

#include "vellox/common/check.h"
#include "vellox/common/saturating.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/total_order.h"

namespace vellox {
namespace {

// Strict total order on hits: distance by the IEEE total order, then slot.
// Because it is strict and total, the k smallest form a unique set, so a
// bounded heap selects exactly what a full sort would keep.
struct HitLess {
  bool operator()(const SlotDistance& a, const SlotDistance& b) const {
    const int32_t ka = total_order_key(a.distance);
    const int32_t kb = total_order_key(b.distance);
    return ka != kb ? ka < kb : a.slot < b.slot;
  }
};

template <typename DistanceFn>
std::vector<SlotDistance> scan(const RecordStore& records, size_t k, DistanceFn distance) {
  const size_t n = records.len();
  const size_t dim = records.dimensions();
  const float* arena = records.vector_arena();
  std::vector<SlotDistance> hits;
  if (saturating_mul(4, k) < n) {
    // Selection: keep the k best in a max-heap; most candidates are rejected
    // by one comparison with the heap top.
    hits.reserve(k);
    records.for_each_live([&](Slot slot) {
      const SlotDistance hit{slot, distance(arena + static_cast<size_t>(slot) * dim)};
      if (hits.size() < k) {
        hits.push_back(hit);
        std::push_heap(hits.begin(), hits.end(), HitLess{});
      } else if (HitLess{}(hit, hits.front())) {
        std::pop_heap(hits.begin(), hits.end(), HitLess{});
        hits.back() = hit;
        std::push_heap(hits.begin(), hits.end(), HitLess{});
      }
    });
    std::sort_heap(hits.begin(), hits.end(), HitLess{});
    return hits;
  }
  hits.reserve(n);
  records.for_each_live([&](Slot slot) {
    hits.push_back({slot, distance(arena + static_cast<size_t>(slot) * dim)});
  });
  std::sort(hits.begin(), hits.end(), HitLess{});
  hits.resize(std::min(k, hits.size()));
  return hits;
}

}  // namespace

std::vector<SlotDistance> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k,
                                             Metric metric) {
  if (records.is_empty() || k == 0) return {};
  const size_t dim = records.dimensions();
  VELLOX_CHECK(query.size() == dim);
  const float* q = query.data();
  switch (metric) {
    case Metric::L2:
      return scan(records, k, [=](const float* v) { return std::sqrt(l2_distance_squared(q, v, dim)); });
    case Metric::Cosine: {
      const float query_norm = std::sqrt(norm_squared(q, dim));
      return scan(records, k, [=](const float* v) {
        return cosine_distance_precomputed(q, v, dim, query_norm);
      });
    }
    case Metric::InnerProduct:
      return scan(records, k, [=](const float* v) { return -dot_product(q, v, dim); });
  }
  return {};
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
