// Searches by sparse vector, alone or fused with dense search by reciprocal
// rank fusion.
#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>

#include "vellox/distance/total_order.h"
#include "vellox/store/slot_filter.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

// Each retriever of a fused search fetches this many candidates per result.
constexpr size_t kCandidateFactor = 4;
// Smoothing of reciprocal rank fusion: a candidate at 0-based position i
// adds weight / (i + 60 + 1).
constexpr float kRrfConstant = 60.0f;

Status check_k(size_t k) {
  if (k == 0) return make_error(ErrorKind::InvalidValue, "k must be greater than 0");
  return ok();
}

}  // namespace

Result<std::vector<SearchResult>> VectorStore::sparse_search(const SparseVector& query, size_t k,
                                                             const MetadataFilter* filter) const {
  VELLOX_TRY(check_k(k));
  if (!sparse_index_) {
    return make_error(ErrorKind::Unsupported,
                      "Sparse index not enabled. Call enable_sparse() first");
  }
  // The filter is applied while scoring, so that the answer holds the best
  // min(k, matching records sharing a dimension) whatever the filter.
  std::vector<SlotScore> hits;
  if (filter == nullptr) {
    hits = sparse_index_->search(query, k);
  } else {
    const SlotFilter matching(records_, metadata_index_, *filter, AbsentMetadata::AsEmptyObject);
    hits = sparse_index_->search_where(query, k, matching);
  }
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const SlotScore& hit : hits) {
    // Deletes drop a record's sparse vector; the test only guards the
    // answer against an index out of step.
    if (!records_.is_live(hit.slot)) continue;
    const RecordEntry& entry = records_.entry(hit.slot);
    results.push_back({entry.id, -hit.score, hit.score, entry.metadata()});
  }
  return results;
}

Result<std::vector<SearchResult>> VectorStore::hybrid_sparse_search(
    std::span<const float> query_vector, const SparseVector& sparse_query, size_t k, float alpha,
    const MetadataFilter* filter) const {
  VELLOX_TRY(check_k(k));
  if (!(alpha >= 0.0f && alpha <= 1.0f)) {
    return make_error(ErrorKind::InvalidValue, "alpha must be between 0.0 and 1.0, got {}", alpha);
  }
  const size_t fetch = kCandidateFactor * k;
  std::vector<SearchResult> dense;
  if (alpha > 0.0f) {
    SearchOptions options;
    if (filter) options.filter = *filter;
    VELLOX_ASSIGN_OR_RETURN(dense, search(query_vector, fetch, options));
  }
  std::vector<SearchResult> sparse;
  if (alpha < 1.0f) {
    VELLOX_ASSIGN_OR_RETURN(sparse, sparse_search(sparse_query, fetch, filter));
  }

  // Fused in f32: position, plus the constant, plus one, then the division.
  std::vector<SearchResult> fused;
  absl::flat_hash_map<std::string, size_t> at;
  const auto add = [&](std::vector<SearchResult>& ranked, float weight) {
    for (size_t i = 0; i < ranked.size(); ++i) {
      const float share = weight / (static_cast<float>(i) + kRrfConstant + 1.0f);
      auto [it, inserted] = at.try_emplace(ranked[i].id, fused.size());
      if (inserted) {
        // The metadata of an id's first occurrence, dense side first.
        fused.push_back({std::move(ranked[i].id), 0.0f, 0.0, std::move(ranked[i].metadata)});
      }
      SearchResult& result = fused[it->second];
      const float score = static_cast<float>(result.score) + share;
      result.score = score;
      result.distance = -score;
    }
  };
  add(dense, alpha);
  add(sparse, 1.0f - alpha);
  std::stable_sort(fused.begin(), fused.end(), [](const SearchResult& a, const SearchResult& b) {
    return distance_less(a.distance, b.distance);
  });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

}  // namespace vellox
