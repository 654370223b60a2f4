// Search orchestration: the beam width, where candidates come from (graphs,
// or the exact scan when there are none or few records are live), re-scoring
// of quantized stores, the top-up of short graph answers, the distance cut and
// the batch form.
#include <algorithm>
#include <cmath>

#include <tbb/parallel_for.h>

#include "vellox/common/saturating.h"
#include "vellox/common/worker_pool.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/total_order.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/slot_filter.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

size_t effective_ef(std::optional<size_t> ef, size_t stored_ef, size_t k) {
  return std::max(ef.value_or(stored_ef), k);
}

// Whether to score the live records exactly instead of walking the graphs.
//
// The exact scan costs one streamed distance per live record. A walk of beam
// width ef costs a few ef expansions on a healthy graph, each with scattered
// reads; when only a share of the nodes is live, the walk keeps expanding
// dead nodes until ef live ones are in its beam, about ef / (live share)
// expansions (in-memory stores never compact, so a store whose records were
// nearly all deleted keeps its whole graph and walks it end to end). So the
// scan wins when live^2 <= F * ef * nodes. Measured on 50 000 x 32 standard
// normal vectors at ef 100 (one query, one thread): the walk costs 170 us
// with nothing deleted, 0.9 ms with 10 000 live and 7 ms with 1 000 live,
// the scan 0.24 ms and 0.04 ms; a healthy graph beats the scan from some
// 50 ef records on. F = 16 stays below both crossings: with nothing deleted
// it scans stores of up to 16 ef records, and with most records deleted it
// scans whenever few are left.
constexpr size_t kExactScanFactor = 16;

bool exact_scan_is_cheaper(size_t live, size_t nodes, size_t beam) {
  return saturating_mul(live, live) <=
         saturating_mul(saturating_mul(kExactScanFactor, beam), std::max(nodes, live));
}

float exact_distance(Metric metric, std::span<const float> query, float query_norm,
                     std::span<const float> stored) {
  const size_t dim = query.size();
  switch (metric) {
    case Metric::L2:
      return l2_distance(query.data(), stored.data(), dim);
    case Metric::Cosine:
      return cosine_distance_precomputed(query.data(), stored.data(), dim, query_norm);
    case Metric::InnerProduct:
      return -dot_product(query.data(), stored.data(), dim);
  }
  return 0.0f;
}

}  // namespace

std::vector<SlotDistance> VectorStore::rescore(std::span<const float> query,
                                               std::span<const SegmentSearchResult> candidates,
                                               size_t k) const {
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  std::vector<SlotDistance> rescored;
  rescored.reserve(candidates.size());
  // The candidates' vectors lie scattered over the table: a few are being
  // fetched ahead of the one scored.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < std::min(kAhead, candidates.size()); ++i) {
    records_.prefetch_vector(candidates[i].slot);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i + kAhead < candidates.size()) records_.prefetch_vector(candidates[i + kAhead].slot);
    const SegmentSearchResult& candidate = candidates[i];
    if (!records_.is_live(candidate.slot)) continue;
    rescored.push_back({candidate.slot, exact_distance(distance_metric_, query, query_norm,
                                                       records_.vector(candidate.slot))});
  }
  std::stable_sort(rescored.begin(), rescored.end(),
                   [](const SlotDistance& a, const SlotDistance& b) {
                     return distance_less(a.distance, b.distance);
                   });
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

Result<std::vector<SlotDistance>> VectorStore::knn_search_ef(std::span<const float> query, size_t k,
                                                             size_t ef) const {
  VELLOX_TRY(check_query_dimension(records_.dimensions(), query.size()));
  const bool rescoring = pending_quantization_ && rescore_;
  const size_t node_count = segments_ ? segments_->len() : 0;
  // Caller-given sizes never reach the graph beyond what it can return, so
  // huge k or oversampling factors cannot overflow or over-allocate.
  const size_t candidate_limit = std::max(node_count, records_.len());
  size_t fetch = std::min(k, std::max<size_t>(candidate_limit, 1));
  if (rescoring)
    fetch = std::max(fetch, scaled_count(oversample_, fetch, std::max<size_t>(candidate_limit, 1)));

  // Exact answers are final: they need no re-scoring, so they hold k pairs
  // whatever the fetch count.
  if (!segments_) {
    if (records_.is_empty()) return std::vector<SlotDistance>{};
    return brute_force_search(records_, query, k, distance_metric_);
  }
  if (records_.is_empty() && node_count == 0) return std::vector<SlotDistance>{};

  const size_t beam = std::max(std::min(ef, std::max<size_t>(node_count, 1)), fetch);
  if (exact_scan_is_cheaper(records_.len(), node_count, beam)) {
    // The graphs would have refused the query; so does the exact scan.
    if (auto valid = segments_->validate_query(query, fetch, beam); !valid) {
      return fail(std::move(valid).error().prefixed("Segment search failed"));
    }
    return brute_force_search(records_, query, k, distance_metric_);
  }
  // Without tombstones every node is live and the per-node test is skipped.
  auto hits = records_.all_slots_live()
                  ? segments_->search(query, fetch, beam, [](uint32_t) { return true; })
                  : segments_->search(query, fetch, beam,
                                      [this](uint32_t slot) { return records_.is_live(slot); });
  if (!hits) return fail(std::move(hits).error().prefixed("Segment search failed"));
  if (hits->empty()) return brute_force_search(records_, query, k, distance_metric_);
  if (rescoring) return rescore(query, *hits, std::min(k, fetch));
  std::vector<SlotDistance> pairs;
  pairs.reserve(hits->size());
  for (const SegmentSearchResult& hit : *hits) pairs.push_back({hit.slot, hit.distance});
  return pairs;
}

Result<std::vector<SlotDistance>> VectorStore::knn_search_filtered(
    std::span<const float> query, size_t k, size_t ef, const SlotFilter& matching) const {
  VELLOX_TRY(check_query_dimension(records_.dimensions(), query.size()));
  const size_t node_count = segments_ ? segments_->len() : 0;
  // As in knn_search_ef: caller-given sizes never exceed what can be found.
  const size_t limit = std::max<size_t>({node_count, records_.len(), 1});
  k = std::min(k, limit);
  ef = std::max(std::min(ef, limit), k);

  // A matching set known to be small is scored directly: exact, and cheaper
  // than a walk, which scores about ef * M nodes and, when few nodes match,
  // probes many more to find them. The floor on ef keeps a narrow beam from
  // sending a set of a few thousand slots into a slow, approximate walk.
  const size_t direct_limit = direct_scoring_limit(ef);
  if (const Bitmap* candidates = matching.candidate_slots();
      candidates != nullptr && candidates->cardinality() <= direct_limit) {
    std::vector<Slot> slots;
    slots.reserve(candidates->cardinality());
    const bool confirm = matching.exact_slots() == nullptr;
    for (BitmapCursor cursor(*candidates); cursor.has_value(); cursor.advance()) {
      if (!confirm || matching(cursor.value())) slots.push_back(cursor.value());
    }
    return score_slots(records_, query, k, distance_metric_, slots);
  }

  if (node_count > 0) {
    // A filtered walk tests the filter thousands of times per query, which
    // the flat copy of the set makes cheap; post-filtering, which a graph
    // chooses when most of its nodes match, tests a few hundred hits and
    // would spend more on the copy than it saves.
    const Bitmap* candidates = matching.candidate_slots();
    if (candidates == nullptr ||
        static_cast<double>(candidates->cardinality()) <=
            static_cast<double>(hnsw::HNSWIndex::kPostFilterMinSelectivity) *
                static_cast<double>(records_.len())) {
      matching.prepare_for_walks();
    }
    // Quantized graphs only estimate distances: their hits are re-scored
    // with the full-precision vectors, from an oversampled list, exactly as
    // unfiltered ones are.
    const bool rescoring = pending_quantization_ && rescore_;
    const size_t fetch = rescoring ? std::max(k, scaled_count(oversample_, k, limit)) : k;
    const size_t beam = std::max(ef, fetch);
    const auto dense = matching.dense_exact_slots();
    auto hits = dense ? segments_->search_with_filter(query, fetch, beam, *dense)
                      : segments_->search_with_filter(query, fetch, beam, matching);
    if (!hits) return fail(std::move(hits).error().prefixed("Segment search failed"));
    if (rescoring && !hits->empty()) return rescore(query, *hits, k);
    if (!hits->empty()) {
      std::vector<SlotDistance> pairs;
      pairs.reserve(hits->size());
      for (const SegmentSearchResult& hit : *hits) pairs.push_back({hit.slot, hit.distance});
      return pairs;
    }
  }
  // No graph, or no graph hit: every matching live record, scored exactly.
  const Bitmap* candidates = matching.candidate_slots();
  if (candidates == nullptr) {
    return brute_force_search_accepting(records_, query, k, distance_metric_, matching);
  }
  std::vector<Slot> slots;
  for (BitmapCursor cursor(*candidates); cursor.has_value(); cursor.advance()) {
    if (matching(cursor.value())) slots.push_back(cursor.value());
  }
  return score_slots(records_, query, k, distance_metric_, slots);
}

Result<std::vector<SearchResult>> VectorStore::search_matching(std::span<const float> query,
                                                               size_t k,
                                                               const SearchOptions& options,
                                                               const SlotFilter* matching) const {
  const size_t ef = effective_ef(options.ef, hnsw_ef_search_, k);
  std::vector<SearchResult> results;
  if (matching != nullptr) {
    // Filtered hits are live, matching and in order already.
    VELLOX_ASSIGN_OR_RETURN(auto pairs, knn_search_filtered(query, k, ef, *matching));
    results = slots_to_search_results(records_, pairs);
  } else {
    VELLOX_ASSIGN_OR_RETURN(auto pairs, knn_search_ef(query, k, ef));
    top_up_from_exact_scan(records_, query, k, distance_metric_, pairs);
    results = slots_to_search_results(records_, pairs);
  }
  if (options.max_distance) {
    // A NaN distance never passes, and a NaN limit keeps nothing.
    const float limit = *options.max_distance;
    std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
  }
  return results;
}

size_t VectorStore::direct_scoring_limit(size_t ef) const {
  return saturating_mul(std::max(ef, kDirectScoringMinEf), hnsw_m_);
}

size_t VectorStore::confirm_limit(const SearchOptions& options, size_t k) const {
  // Confirming a candidate set costs one metadata test per candidate; a walk
  // over a set this size would test about as many, several of them twice.
  return saturating_mul(8, direct_scoring_limit(effective_ef(options.ef, hnsw_ef_search_, k)));
}

SlotFilter VectorStore::search_filter(const MetadataFilter& filter, size_t confirm_up_to) const {
  std::string key = filter.key();
  const uint64_t version = metadata_index_.version();
  if (auto known = matching_sets_->find(key, version)) {
    return SlotFilter(records_, filter, AbsentMetadata::AsEmptyObject, std::move(known));
  }
  SlotFilter matching(records_, metadata_index_, filter, AbsentMetadata::AsEmptyObject,
                      confirm_up_to);
  if (auto exact = matching.exact_set()) {
    matching_sets_->insert(std::move(key), version, std::move(exact));
  }
  return matching;
}

Result<std::vector<SearchResult>> VectorStore::search(std::span<const float> query, size_t k,
                                                      const SearchOptions& options) const {
  if (!options.filter) return search_matching(query, k, options, nullptr);
  const SlotFilter matching = search_filter(*options.filter, confirm_limit(options, k));
  return search_matching(query, k, options, &matching);
}

std::vector<Result<std::vector<SearchResult>>> VectorStore::search_batch(
    std::span<const std::span<const float>> queries, size_t k, const SearchOptions& options) const {
  std::vector<Result<std::vector<SearchResult>>> outcomes(queries.size(),
                                                          std::vector<SearchResult>{});
  // The filter is answered from the index once for the whole batch.
  std::optional<SlotFilter> matching;
  if (options.filter) matching.emplace(search_filter(*options.filter, confirm_limit(options, k)));
  const SlotFilter* shared = matching ? &*matching : nullptr;
  worker_arena().execute([&] {
    tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) {
      outcomes[i] = search_matching(queries[i], k, options, shared);
    });
  });
  return outcomes;
}

}  // namespace vellox
