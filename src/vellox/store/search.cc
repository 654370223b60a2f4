// Search execution: runs the plan search_plan.cc makes (the exact scan, the
// graphs' walks, the scoring of a small matching set), re-scores quantized
// hits, tops up short graph answers, cuts by distance; and the batch form.
#include <algorithm>
#include <cmath>

#include <tbb/parallel_for.h>

#include "vellox/common/check.h"
#include "vellox/common/worker_pool.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/metrics.h"
#include "vellox/distance/total_order.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/slot_filter.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

// Keeps only slot and distance, in the graphs' order, for answers that are not re-scored.
std::vector<SlotDistance> as_pairs(std::span<const SegmentSearchResult> hits) {
  std::vector<SlotDistance> pairs;
  pairs.reserve(hits.size());
  for (const SegmentSearchResult& hit : hits) pairs.push_back({hit.slot, hit.distance});
  return pairs;
}

}  // namespace

// Scores each live candidate against its full-precision vector, sorts by distance and keeps the k
// nearest.
std::vector<SlotDistance> VectorStore::rescore(std::span<const float> query,
                                               std::span<const SegmentSearchResult> candidates,
                                               size_t k) const {
  const size_t dim = query.size();
  // The query's norm is computed once here and bound into the metric, rather than once per
  // candidate.
  const float query_norm = std::sqrt(norm_squared(query.data(), dim));
  std::vector<SlotDistance> rescored;
  rescored.reserve(candidates.size());
  // The candidates' vectors lie scattered over the table: a few are being
  // fetched ahead of the one scored.
  constexpr size_t kAhead = 4;
  // Fetches of the first kAhead candidates are started before scoring begins. Inside the loop,
  // each step then starts the fetch for the candidate kAhead positions later.
  for (size_t i = 0; i < std::min(kAhead, candidates.size()); ++i) {
    records_.prefetch_vector(candidates[i].slot);
  }
  // with_metric runs the lambda with the store's metric as a type, so the scoring loop carries no
  // per-candidate metric branch.
  with_metric(distance_metric_, [&]<typename MetricKind>(MetricKind) {
    const auto distance_to = MetricKind::bind(query.data(), query_norm, dim);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i + kAhead < candidates.size()) records_.prefetch_vector(candidates[i + kAhead].slot);
      const SegmentSearchResult& candidate = candidates[i];
      // Candidates deleted since the graphs found them are dropped, so fewer than k may remain.
      if (!records_.is_live(candidate.slot)) continue;
      float ranked;
      distance_to.run(records_.vector(candidate.slot).data(), 1, dim, &ranked);
      // The kernel's ranking value is turned into the distance reported to callers.
      rescored.push_back({candidate.slot, MetricKind::report(ranked)});
    }
  });
  // Stable, so candidates at equal distance keep the order the graphs gave them.
  std::stable_sort(rescored.begin(), rescored.end(),
                   [](const SlotDistance& a, const SlotDistance& b) {
                     return distance_less(a.distance, b.distance);
                   });
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

// Scores a small matching set directly instead of walking the graphs.
std::vector<SlotDistance> VectorStore::score_matching(std::span<const float> query, size_t k,
                                                      const SlotFilter& matching) const {
  const Bitmap* candidates = matching.candidate_slots();
  // With no candidate set, the whole table is scanned and each slot is tested against the filter.
  if (candidates == nullptr) {
    return brute_force_search_accepting(records_, query, k, distance_metric_, [&](Slot slot) {
      return matching(slot) && has_dense_vector(slot);
    });
  }
  std::vector<Slot> slots;
  slots.reserve(candidates->cardinality());
  // Without an exact set, the candidates can hold slots the filter rejects, so each one is
  // confirmed.
  const bool confirm = matching.exact_slots() == nullptr;
  for (BitmapCursor cursor(*candidates); cursor.has_value(); cursor.advance()) {
    const Slot slot = cursor.value();
    // Slots without a dense vector cannot be scored and are always skipped.
    if ((!confirm || matching(slot)) && has_dense_vector(slot)) slots.push_back(slot);
  }
  return score_slots(records_, query, k, distance_metric_, slots);
}

std::vector<SegmentSearchResult> VectorStore::walk_graphs(const SearchPlan& plan,
                                                          std::span<const float> query,
                                                          const SlotFilter* matching) const {
  const SegmentManager& graphs = *segments_;
  switch (plan.mode) {
    case SearchMode::Graph:
      // Without tombstones every node is live and the per-node test is
      // skipped.
      if (records_.all_slots_live()) {
        return graphs.search(query, plan.fetch, plan.beam, [](uint32_t) { return true; });
      }
      return graphs.search(query, plan.fetch, plan.beam,
                           [this](uint32_t slot) { return records_.is_live(slot); });
    case SearchMode::FilteredWalk: {
      // A filtered walk tests the filter thousands of times per query,
      // which the flat copy of the set makes cheap.
      matching->prepare_for_walks();
      // A dense exact set is passed in place of the filter, so the walk tests slots from the flat
      // copy.
      if (const auto dense = matching->dense_exact_slots()) {
        return graphs.filtered_walk(query, plan.fetch, plan.beam, plan.entry_budget, *dense);
      }
      return graphs.filtered_walk(query, plan.fetch, plan.beam, plan.entry_budget, *matching);
    }
    // The post-filtered walk fetches post_filter_fetch candidates beyond fetch, then keeps those
    // that match.
    case SearchMode::PostFilter:
      if (const auto dense = matching->dense_exact_slots()) {
        return graphs.post_filtered(query, plan.fetch, plan.post_filter_fetch, plan.beam, *dense);
      }
      return graphs.post_filtered(query, plan.fetch, plan.post_filter_fetch, plan.beam, *matching);
    case SearchMode::Exact:
    case SearchMode::DirectScoring:
      break;
  }
  // Exact and DirectScoring are not graph modes; reaching this line fails the check.
  VELLOX_CHECK(false);
  return {};
}

std::vector<SlotDistance> VectorStore::run_plan(const SearchPlan& plan,
                                                std::span<const float> query,
                                                const SlotFilter* matching) const {
  // Plans that use no graphs score records directly: the matching set, dense slots only, or every
  // slot.
  if (!plan.uses_graphs()) {
    if (matching != nullptr) return score_matching(query, plan.k, *matching);
    // A non-empty sparse_only_ means some slots lack a dense vector, so the scan must test each
    // slot.
    if (!sparse_only_.isEmpty()) {
      return brute_force_search_accepting(records_, query, plan.k, distance_metric_,
                                          [this](Slot slot) { return has_dense_vector(slot); });
    }
    return brute_force_search(records_, query, plan.k, distance_metric_);
  }
  const std::vector<SegmentSearchResult> hits = walk_graphs(plan, query, matching);
  // Quantized graphs only estimate distances: their hits are re-scored with
  // the full-precision vectors, from an oversampled list.
  std::vector<SlotDistance> pairs = plan.rescore ? rescore(query, hits, plan.k) : as_pairs(hits);
  // Graph answers can fall short of k. The exact scan tops them up, with the same dense-vector
  // test and filter as the plan.
  if (matching == nullptr) {
    top_up_from_exact_scan(records_, query, plan.k, distance_metric_, pairs,
                           [this](Slot slot) { return has_dense_vector(slot); });
  } else {
    top_up_from_exact_scan(records_, query, plan.k, distance_metric_, pairs,
                           [&](Slot slot) { return (*matching)(slot) && has_dense_vector(slot); });
  }
  return pairs;
}

Result<std::vector<SearchResult>> VectorStore::search_planned(const SearchPlan& plan,
                                                              std::span<const float> query,
                                                              const SearchOptions& options,
                                                              const SlotFilter* matching) const {
  // The query is validated before any scoring.
  VELLOX_TRY(check_query(query));
  std::vector<SearchResult> results =
      slots_to_search_results(records_, run_plan(plan, query, matching), distance_metric_);
  if (options.max_distance) {
    // A NaN distance never passes, and a NaN limit keeps nothing.
    const float limit = *options.max_distance;
    // E.g. with limit 0.5, a distance of 0.4 stays, while 0.6 and NaN are dropped.
    std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
  }
  return results;
}

// Builds the filter's slot set, reusing a cached exact set when one exists.
SlotFilter VectorStore::search_filter(const MetadataFilter& filter, size_t confirm_up_to) const {
  std::string key = filter.key();
  const uint64_t version = metadata_index_.version();
  // The cache is keyed by the filter's key and the metadata index version, so any change to the
  // index misses the old entries.
  if (auto known = matching_sets_->find(key, version)) {
    return SlotFilter(records_, filter, AbsentMetadata::AsEmptyObject, std::move(known));
  }
  SlotFilter matching(records_, metadata_index_, filter, AbsentMetadata::AsEmptyObject,
                      confirm_up_to);
  // Only exact sets are cached; a set that needs per-slot confirmation is rebuilt on each call.
  if (auto exact = matching.exact_set()) {
    matching_sets_->insert(std::move(key), version, std::move(exact));
  }
  return matching;
}

Result<std::vector<SearchResult>> VectorStore::search(std::span<const float> query, size_t k,
                                                      const SearchOptions& options) const {
  VELLOX_TRY(check_search(k, options));
  if (!options.filter) {
    return search_planned(plan_search(k, options, nullptr), query, options, nullptr);
  }
  // The confirm limit depends on k and the options, and is passed to the filter as its
  // confirm_up_to.
  const SlotFilter matching = search_filter(*options.filter, confirm_limit(options, k));
  return search_planned(plan_search(k, options, &matching), query, options, &matching);
}

std::vector<Result<std::vector<SearchResult>>> VectorStore::search_batch(
    std::span<const std::span<const float>> queries, size_t k, const SearchOptions& options) const {
  if (Status checked = check_search(k, options); !checked) {
    // A failed check fails every query of the batch with the same error.
    return std::vector<Result<std::vector<SearchResult>>>(queries.size(), fail(checked.error()));
  }
  // Pre-filled, so each parallel task only overwrites its own element.
  std::vector<Result<std::vector<SearchResult>>> outcomes(queries.size(),
                                                          std::vector<SearchResult>{});
  // The filter is answered from the index, and the plan made, once for the
  // whole batch.
  std::optional<SlotFilter> matching;
  if (options.filter) matching.emplace(search_filter(*options.filter, confirm_limit(options, k)));
  const SlotFilter* shared = matching ? &*matching : nullptr;
  const SearchPlan plan = plan_search(k, options, shared);
  // Queries run in parallel on the worker arena, all reading the same plan and filter.
  worker_arena().execute([&] {
    tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
      outcomes[i] = search_planned(plan, queries[i], options, shared);
    });
  });
  return outcomes;
}

}  // namespace vellox
