// The one exact pass of exact search: scores a stream of slots (the live
// records, those a predicate accepts, or a given list) with the metric
// resolved once per pass. Internal to exact_search.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/check.h"
#include "vellox/common/saturating.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"
#include "vellox/distance/metrics.h"
#include "vellox/distance/total_order.h"
#include "vellox/store/record_store.h"
#include "vellox/store/types.h"

namespace vellox::exact_scan_internal {

// Strict total order on hits: distance (NaN last), then slot.
// Because it is strict and total, the k smallest form a unique set, so a
// bounded heap selects exactly what a full sort would keep.
struct HitLess {
  bool operator()(const SlotDistance& a, const SlotDistance& b) const {
    const int32_t ka = distance_key(a.distance);
    const int32_t kb = distance_key(b.distance);
    return ka != kb ? ka < kb : a.slot < b.slot;
  }
};

// Live slots scored per batched kernel call at most; their scores stay in a
// small buffer on the stack.
constexpr size_t kRunLength = 256;

// Calls fn(first, count, vectors, stride) for runs of consecutive slots among
// those each_slot(visit) visits, in its order, none longer than kRunLength,
// whose vectors lie `stride` floats apart from `vectors` on: copies the table
// wrote one after another, or records of one graph's consecutive nodes.
template <typename EachSlot, typename Fn>
void for_each_run(const RecordStore& records, const EachSlot& each_slot, Fn&& fn) {
  size_t first = 0;
  size_t count = 0;
  const float* base = nullptr;
  size_t stride = 0;
  each_slot([&](Slot slot) {
    const float* at = records.vector_data(slot);
    // Vector areas are whole floats apart in the table's copies and in node
    // records alike; the second vector of a run sets its stride.
    const uintptr_t gap = reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(base);
    if (count == 1 && slot == first + 1 && at != nullptr &&
        reinterpret_cast<uintptr_t>(at) > reinterpret_cast<uintptr_t>(base) &&
        gap % sizeof(float) == 0) {
      stride = gap / sizeof(float);
      ++count;
      return;
    }
    if (count > 1 && count < kRunLength && slot == first + count &&
        gap == count * stride * sizeof(float)) {
      ++count;
      return;
    }
    if (count > 0) fn(first, count, base, stride);
    first = slot;
    base = at;
    stride = records.dimensions();
    count = 1;
  });
  if (count > 0) fn(first, count, base, stride);
}

// The metric's bound form (metrics.h) ranks a run of vectors; its report()
// turns a rank into the reported distance. That map never decreases, and a
// rank strictly above another never reports a smaller distance: a candidate
// whose rank is above the heap top's cannot beat it (at equal distances the
// later slot loses), so the scan rejects it without computing its distance.

// The k best of the slots each_slot visits; `n` is how many it visits at
// most.
template <typename MetricKind, typename EachSlot>
std::vector<SlotDistance> scan(const RecordStore& records, size_t k, size_t n,
                               const typename MetricKind::Bound& scorer,
                               const EachSlot& each_slot) {
  float ranks[kRunLength];
  std::vector<SlotDistance> hits;
  if (saturating_mul(4, k) < n) {
    // Selection: keep the k best in a max-heap; most candidates are rejected
    // by one comparison of ranks with the heap top.
    struct Candidate {
      float rank;
      SlotDistance hit;
    };
    const auto worse = [](const Candidate& a, const Candidate& b) {
      return HitLess{}(a.hit, b.hit);
    };
    std::vector<Candidate> heap;
    heap.reserve(k);
    float top_rank = 0.0f;  // rank of heap.front() once the heap is full
    for_each_run(records, each_slot,
                 [&](size_t first, size_t count, const float* vectors, size_t stride) {
                   scorer.run(vectors, count, stride, ranks);
                   for (size_t i = 0; i < count; ++i) {
                     const float rank = ranks[i];
                     if (heap.size() == k && rank > top_rank) continue;
                     const Candidate candidate{
                         rank, {static_cast<Slot>(first + i), MetricKind::report(rank)}};
                     if (heap.size() < k) {
                       heap.push_back(candidate);
                       std::push_heap(heap.begin(), heap.end(), worse);
                     } else if (HitLess{}(candidate.hit, heap.front().hit)) {
                       std::pop_heap(heap.begin(), heap.end(), worse);
                       heap.back() = candidate;
                       std::push_heap(heap.begin(), heap.end(), worse);
                     } else {
                       continue;
                     }
                     top_rank = heap.front().rank;
                   }
                 });
    std::sort_heap(heap.begin(), heap.end(), worse);
    hits.reserve(heap.size());
    for (const Candidate& c : heap) hits.push_back(c.hit);
    return hits;
  }
  hits.reserve(n);
  for_each_run(records, each_slot,
               [&](size_t first, size_t count, const float* vectors, size_t stride) {
                 scorer.run(vectors, count, stride, ranks);
                 for (size_t i = 0; i < count; ++i) {
                   hits.push_back({static_cast<Slot>(first + i), MetricKind::report(ranks[i])});
                 }
               });
  std::sort(hits.begin(), hits.end(), HitLess{});
  hits.resize(std::min(k, hits.size()));
  return hits;
}

// The k best of at most `n` filled slots that each_slot(visit) visits,
// scored with the metric's bound form.
template <typename EachSlot>
std::vector<SlotDistance> exact_pass(const RecordStore& records, std::span<const float> query,
                                     size_t k, Metric metric, size_t n, const EachSlot& each_slot) {
  if (n == 0 || k == 0) return {};
  const size_t dim = records.dimensions();
  VELLOX_CHECK(query.size() == dim);
  const float* q = query.data();
  return with_metric(metric, [&]<typename MetricKind>(MetricKind) {
    const float query_norm = std::sqrt(norm_squared(q, dim));
    return scan<MetricKind>(records, k, n, MetricKind::bind(q, query_norm, dim), each_slot);
  });
}

template <typename Accept>
std::vector<SlotDistance> scan_accepting(const RecordStore& records, std::span<const float> query,
                                         size_t k, Metric metric, const Accept& accept) {
  return exact_pass(records, query, k, metric, records.len(), [&](const auto& visit) {
    records.for_each_live([&](Slot slot) {
      if (accept(slot)) visit(slot);
    });
  });
}

}  // namespace vellox::exact_scan_internal
