// The segments of one store: a mutable segment that takes new vectors until
// it is full, and a list of frozen segments (oldest first). A query searches
// every segment with the same k and ef and merges the hits by distance.
//
// Frozen segments are merged into one in the background when the merge
// policy says so (a dedicated thread per manager, at most one merge at a
// time); the result replaces its sources the next time the manager is
// changed (a freeze, an added segment, a drain).
//
// Thread safety: owned by the store and guarded by its lock; inserts,
// freezes, merges being applied and saves need exclusive access, searches
// share it. Frozen segments are searched in parallel on the worker pool
// from four segments on. A running merge thread only reads its own shared
// references to frozen segments; destroying the manager waits for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include <absl/container/flat_hash_set.h>

#include "vellox/common/worker_pool.h"
#include "vellox/hnsw/candidate.h"
#include "vellox/segments/background_merge.h"
#include "vellox/segments/merge_policy.h"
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
  // segment; vectors[i] stands for slots[i]. Its nodes are numbered for
  // locality (order_for_locality), so the mutable segment's slots say which
  // node holds which.
  static Result<SegmentManager> build_parallel_with_slots(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::vector<uint32_t> slots);

  // Freezes a full mutable segment first, then inserts; returns the node id.
  Result<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);
  // Moves the mutable segment's nodes into a new frozen segment (an empty
  // mutable segment is simply replaced).
  Result<void> freeze_mutable();
  // Adds a graph built elsewhere as a frozen segment; node i stands for
  // slots[i]. The nodes are then numbered for locality.
  void add_frozen_from_index(hnsw::HNSWIndex index, std::span<const uint32_t> slots);

  // Tells the manager that the record of `slot` is gone: merges leave its
  // node out of the graphs they build (until then searches walk through it).
  void mark_dead(uint32_t slot) { dead_slots_.add(slot); }
  void mark_dead(const Bitmap& slots) { dead_slots_ |= slots; }

  // Numbers new segments and generations after the ones the directory's
  // manifest and files hold, so that no file this manager writes there can
  // be taken for one of another manager. For a manager that has frozen
  // nothing yet.
  void number_after_directory(FileSystem& fs, const std::string& dir);

  // Background merging (merge_policy.h decides when).
  bool should_merge() const;
  void try_start_background_merge();
  // Installs a finished merge; leaves a running one alone.
  void apply_pending_merge_if_ready();
  // Waits for a running merge, then installs it.
  void drain_pending_merge();
  // Waits for a running merge to finish without installing it: needs only
  // shared access, so searches go on meanwhile.
  void wait_for_background_merge() const {
    if (pending_merge_) pending_merge_->wait_until_finished();
  }
  bool has_pending_merge() const { return pending_merge_ != nullptr; }
  // Makes a running merge end early, as a failed one: for a caller about to
  // replace every segment, whose result would be dropped anyway.
  void stop_background_merge() const {
    if (pending_merge_) pending_merge_->stop();
  }
  // The full-precision vector of a live slot.
  using VectorOfSlot = std::function<std::span<const float>(uint32_t slot)>;
  // Drains, freezes a non-empty mutable segment, then builds one graph over
  // every live node of the frozen segments on the calling thread, from the
  // full-precision vectors `vector_of` gives (a quantized graph trains its
  // quantizer anew on them); returns the number of vectors merged (0 with
  // fewer than two frozen segments). On failure the frozen list is left as
  // it was.
  Result<size_t> merge_all_frozen(const VectorOfSlot& vector_of);

  // Segment files (segment_persistence.cc). The directory holds
  // "manifest.json", one "segment_{id}.bin" per frozen segment and, between
  // a background merge and its installation, "pending_merge.meta".
  //
  // Freezes the mutable segment, bumps the generation past any the
  // directory has seen, writes every segment file this manager has not
  // written or loaded there, then the manifest. Files of earlier
  // generations stay until remove_unlisted_files().
  Status save(FileSystem& fs, const std::string& dir);
  // Removes the files the last saved manifest does not list (and temporary
  // files), except a running merge's. The owner calls it once the
  // generation of that save is durably recorded: until then the previous
  // generation's files are what a reopen trusts. Best effort.
  void remove_unlisted_files(FileSystem& fs, const std::string& dir);
  // A manager over the segments `dir` lists, their node records mapped;
  // completes or drops a merge staged there. The first segment that fails
  // to load fails the whole load.
  static Result<SegmentManager> load_mmap(FileSystem& fs, const std::string& dir);
  // Installs (when its sources are exactly the loaded segments) or deletes
  // a merge staged in `dir`. Never fails.
  void apply_pending_merge_from_disk(FileSystem& fs, const std::string& dir);

  SegmentManager with_merge_policy(MergePolicy policy) && {
    merge_policy_ = policy;
    return std::move(*this);
  }
  // Where background merges stage their result (persistent stores).
  void set_pending_merge_dir(FileSystem& fs, std::string dir);

  // Searches carry out the store's search plan: each REQUIRES what the
  // graphs' searches require (k >= 1, ef >= k, a query of the store's
  // dimension with finite values).
  //
  // The k best hits over all segments whose slot passes accept(slot),
  // ascending by distance (NaN last). Nodes whose slot is rejected are still
  // walked through but never take a result place.
  template <typename AcceptSlot>
  std::vector<SegmentSearchResult> search(std::span<const float> query, size_t k, size_t ef,
                                          const AcceptSlot& accept) const;

  // The k best hits over all segments whose slot passes matches(slot), each
  // graph walked through its matching nodes (HNSWIndex::filtered_walk).
  template <typename MatchSlot>
  std::vector<SegmentSearchResult> filtered_walk(std::span<const float> query, size_t k, size_t ef,
                                                 size_t entry_budget,
                                                 const MatchSlot& matches) const;
  // The same, each graph searched unfiltered with `fetch` hits in its first
  // round and the others dropped (HNSWIndex::post_filter_search).
  template <typename MatchSlot>
  std::vector<SegmentSearchResult> post_filtered(std::span<const float> query, size_t k,
                                                 size_t fetch, size_t ef,
                                                 const MatchSlot& matches) const;

  // Node count over all segments, dead nodes included.
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  size_t mutable_len() const { return mutable_.index.len(); }
  const MutableSegment& mutable_segment() const { return mutable_; }
  size_t frozen_count() const { return frozen_.size(); }
  std::span<const SharedFrozenSegment> frozen() const { return frozen_; }
  size_t total_memory() const;
  const SegmentConfig& config() const { return config_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  uint64_t generation() const { return generation_; }
  uint64_t next_segment_id() const { return next_segment_id_; }

 private:
  // Runs search_index(index, slot_of) on every graph (the mutable one first,
  // frozen ones in parallel from kParallelSearchSegments on), where slot_of
  // maps the graph's node ids to store slots, and merges the hits by
  // distance.
  template <typename SearchIndex>
  std::vector<SegmentSearchResult> search_each(size_t k, const SearchIndex& search_index) const;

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

  // Moves the mutable segment's nodes into a new frozen segment, without
  // looking at merges.
  Status freeze_mutable_segment();
  void install_merge(BackgroundMerge::Outcome outcome, size_t source_count);

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<SharedFrozenSegment> frozen_;
  uint64_t next_segment_id_ = 0;
  uint64_t generation_ = 0;
  MergePolicy merge_policy_;
  Bitmap dead_slots_;
  std::optional<SegmentDir> pending_merge_dir_;
  std::unique_ptr<BackgroundMerge> pending_merge_;  // joined when the manager goes
  // Ids whose file in the segment directory is known to hold that very
  // segment (loaded from it or written by this manager). Any other file
  // under a listed id is stale (a reused id) and is overwritten on save.
  absl::flat_hash_set<uint64_t> saved_ids_;
};

template <typename SearchIndex>
std::vector<SegmentSearchResult> SegmentManager::search_each(
    size_t k, const SearchIndex& search_index) const {
  const std::vector<hnsw::SearchHit> mutable_hits = search_segment(mutable_, search_index);
  std::vector<SegmentSearchResult> hits;
  hits.reserve(mutable_hits.size() + frozen_.size() * k);
  for (const hnsw::SearchHit& hit : mutable_hits) {
    hits.push_back({hit.node_id, hit.distance, mutable_.slot_of(hit.node_id)});
  }

  const auto append_frozen = [](const std::vector<hnsw::SearchHit>& found,
                                std::vector<SegmentSearchResult>& out) {
    for (const hnsw::SearchHit& hit : found) out.push_back({hit.slot, hit.distance, hit.slot});
  };
  if (frozen_.size() < kParallelSearchSegments) {
    for (const auto& segment : frozen_) append_frozen(search_segment(*segment, search_index), hits);
  } else {
    std::vector<std::vector<hnsw::SearchHit>> per_segment(frozen_.size());
    worker_arena().execute([&] {
      tbb::parallel_for(size_t{0}, frozen_.size(), [&](size_t i) {
        per_segment[i] = search_segment(*frozen_[i], search_index);
      });
    });
    for (const auto& found : per_segment) append_frozen(found, hits);
  }

  // The hits of one graph nearly always come in order already; sorting
  // them anyway would cost a scratch allocation per query.
  const auto ascending = [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
    return distance_less(a.distance, b.distance);
  };
  if (!std::is_sorted(hits.begin(), hits.end(), ascending)) {
    std::stable_sort(hits.begin(), hits.end(), ascending);
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

template <typename AcceptSlot>
std::vector<SegmentSearchResult> SegmentManager::search(std::span<const float> query, size_t k,
                                                        size_t ef, const AcceptSlot& accept) const {
  return search_each(k, [&](const hnsw::HNSWIndex& index, const auto& slot_of) {
    return index.search_accepting(query, k, ef,
                                  [&](uint32_t node) { return accept(slot_of(node)); });
  });
}

template <typename MatchSlot>
std::vector<SegmentSearchResult> SegmentManager::filtered_walk(std::span<const float> query,
                                                               size_t k, size_t ef,
                                                               size_t entry_budget,
                                                               const MatchSlot& matches) const {
  return search_each(k, [&](const hnsw::HNSWIndex& index, const auto& slot_of) {
    return index.filtered_walk(query, k, ef, entry_budget,
                               [&](uint32_t node) { return matches(slot_of(node)); });
  });
}

template <typename MatchSlot>
std::vector<SegmentSearchResult> SegmentManager::post_filtered(std::span<const float> query,
                                                               size_t k, size_t fetch, size_t ef,
                                                               const MatchSlot& matches) const {
  return search_each(k, [&](const hnsw::HNSWIndex& index, const auto& slot_of) {
    return index.post_filter_search(query, k, fetch, ef,
                                    [&](uint32_t node) { return matches(slot_of(node)); });
  });
}

}  // namespace vellox
