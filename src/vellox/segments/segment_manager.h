// The segments of one store: a mutable segment that takes new vectors until
// it is full, and a list of frozen segments (oldest first). A query searches
// every segment with the same k and ef and merges the hits by distance.
//
// Thread safety: owned by the store and guarded by its lock; inserts and
// freezes need exclusive access, searches share it. Frozen segments are
// searched in parallel on the worker pool from four segments on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "vellox/common/worker_pool.h"
#include "vellox/hnsw/candidate.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_config.h"

namespace vellox {

struct SegmentSearchResult {
  uint32_t id;  // node id for a mutable-segment hit, the slot for a frozen one
  float distance;
  uint32_t slot;
};

class SegmentManager {
 public:
  static constexpr size_t kParallelSearchSegments = 4;

  static Result<SegmentManager> create(const SegmentConfig& config);
  // One graph over all vectors, built on the worker pool, becomes the mutable
  // segment; node i stands for slots[i].
  static Result<SegmentManager> build_parallel_with_slots(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::vector<uint32_t> slots);

  // Freezes a full mutable segment first, then inserts; returns the node id.
  Result<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);
  // Moves the mutable segment's nodes into a new frozen segment (an empty
  // mutable segment is simply replaced).
  Result<void> freeze_mutable();
  // Adds a graph built elsewhere as a frozen segment; node i stands for
  // slots[i].
  void add_frozen_from_index(hnsw::HNSWIndex index, std::span<const uint32_t> slots);

  // The k best hits over all segments whose slot passes accept(slot),
  // ascending by distance (NaN last). Nodes whose slot is rejected are still
  // walked through but never take a result place. The mutable segment
  // validates every query, even when it is empty.
  template <typename AcceptSlot>
  Result<std::vector<SegmentSearchResult>> search(std::span<const float> query, size_t k, size_t ef,
                                                  const AcceptSlot& accept) const;

  // Checks k, ef and the query exactly as search does, without searching:
  // a caller that answers without the graphs still reports the same errors.
  Status validate_query(std::span<const float> query, size_t k, size_t ef) const;

  // The k best hits over all segments whose slot passes matches(slot), each
  // graph searched with its filtered search (HNSWIndex::search_with_filter).
  template <typename MatchSlot>
  Result<std::vector<SegmentSearchResult>> search_with_filter(std::span<const float> query,
                                                              size_t k, size_t ef,
                                                              const MatchSlot& matches) const;

  // Node count over all segments, dead nodes included.
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  size_t mutable_len() const { return mutable_.index.len(); }
  size_t frozen_count() const { return frozen_.size(); }
  size_t total_memory() const;
  const SegmentConfig& config() const { return config_; }

 private:
  // Runs search_index(index, slot_of) on every graph (the mutable one first,
  // its errors returned; frozen ones in parallel from kParallelSearchSegments
  // on), where slot_of maps the graph's node ids to store slots, and merges
  // the hits by distance.
  template <typename SearchIndex>
  Result<std::vector<SegmentSearchResult>> search_each(size_t k,
                                                       const SearchIndex& search_index) const;

  // Runs search_index(segment.index, slot_of) with the cheapest node-to-slot
  // map the segment allows.
  template <typename Segment, typename SearchIndex>
  static auto search_segment(const Segment& segment, const SearchIndex& search_index) {
    if (const auto first = segment.consecutive_from) {
      return search_index(segment.index, [first = *first](uint32_t node) { return first + node; });
    }
    return search_index(segment.index, [&](uint32_t node) { return segment.slot_of(node); });
  }

  explicit SegmentManager(SegmentConfig config, MutableSegment initial)
      : config_(std::move(config)), mutable_(std::move(initial)) {}

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<SharedFrozenSegment> frozen_;
  uint64_t next_segment_id_ = 0;
};

template <typename SearchIndex>
Result<std::vector<SegmentSearchResult>> SegmentManager::search_each(
    size_t k, const SearchIndex& search_index) const {
  auto mutable_hits = search_segment(mutable_, search_index);
  if (!mutable_hits) return fail(mutable_hits.error());

  std::vector<SegmentSearchResult> hits;
  hits.reserve(mutable_hits->size() + frozen_.size() * k);
  for (const hnsw::SearchHit& hit : *mutable_hits) {
    hits.push_back({hit.node_id, hit.distance, mutable_.slot_of(hit.node_id)});
  }

  // Any segment's failure fails the whole search: a shorter list would look
  // like a complete answer.
  auto search_frozen =
      [&](const FrozenSegment& segment) -> Result<std::vector<SegmentSearchResult>> {
    auto result = search_segment(segment, search_index);
    if (!result) return fail(std::move(result).error());
    std::vector<SegmentSearchResult> found;
    found.reserve(result->size());
    for (const hnsw::SearchHit& hit : *result) found.push_back({hit.slot, hit.distance, hit.slot});
    return found;
  };
  if (frozen_.size() < kParallelSearchSegments) {
    for (const auto& segment : frozen_) {
      auto found = search_frozen(*segment);
      if (!found) return fail(std::move(found).error());
      hits.insert(hits.end(), found->begin(), found->end());
    }
  } else {
    std::vector<Result<std::vector<SegmentSearchResult>>> per_segment(
        frozen_.size(), std::vector<SegmentSearchResult>{});
    worker_arena().execute([&] {
      tbb::parallel_for(size_t{0}, frozen_.size(),
                        [&](size_t i) { per_segment[i] = search_frozen(*frozen_[i]); });
    });
    for (auto& found : per_segment) {
      if (!found) return fail(std::move(found).error());
      hits.insert(hits.end(), found->begin(), found->end());
    }
  }

  std::stable_sort(hits.begin(), hits.end(),
                   [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
                     return distance_less(a.distance, b.distance);
                   });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

template <typename AcceptSlot>
Result<std::vector<SegmentSearchResult>> SegmentManager::search(std::span<const float> query,
                                                                size_t k, size_t ef,
                                                                const AcceptSlot& accept) const {
  return search_each(k, [&](const hnsw::HNSWIndex& index, const auto& slot_of) {
    return index.search_accepting(query, k, ef,
                                  [&](uint32_t node) { return accept(slot_of(node)); });
  });
}

template <typename MatchSlot>
Result<std::vector<SegmentSearchResult>> SegmentManager::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const MatchSlot& matches) const {
  return search_each(k, [&](const hnsw::HNSWIndex& index, const auto& slot_of) {
    return index.search_with_filter(query, k, ef,
                                    [&](uint32_t node) { return matches(slot_of(node)); });
  });
}

}  // namespace vellox
