// Searching a multi-vector store. Documents are found by their encodings in
// the single-vector graph and, unless the caller asks for the encodings'
// ranking alone, ranked by their exact late-interaction score against the
// query's tokens:
//   - a small store (up to kExhaustiveLimit live documents) scores every
//     document, on the worker pool;
//   - a larger one scores the k x factor candidates its encodings find.
// Results carry the negated score as their distance, so the nearest is the
// best, as in every other search.
#include <algorithm>

#include "vellox/common/saturating.h"
#include "vellox/multivec/maxsim.h"
#include "vellox/multivec/token_input.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

// Stores with up to this many live documents are scored exhaustively when
// re-ranking: exact, and cheaper than a graph walk plus re-ranking.
constexpr size_t kExhaustiveLimit = 5000;
// The graph walk's beam is at least the encoding's dimension over this.
constexpr size_t kEfFloorDivisor = 16;

std::vector<SlotDistance> as_hits(std::span<const ScoredSlot> scored) {
  std::vector<SlotDistance> hits;
  hits.reserve(scored.size());
  for (const ScoredSlot& s : scored) hits.push_back({s.slot, -s.score});
  return hits;
}

}  // namespace

Result<std::vector<SearchResult>> VectorStore::search_multi_vector(
    std::span<const std::span<const float>> query_tokens, size_t k, const SearchOptions& options,
    Rerank rerank) const {
  if (!is_multi_vector()) {
    return make_error(ErrorKind::Unsupported,
                      "Token queries need a multi-vector store: pass a single vector");
  }
  if (query_tokens.empty()) {
    return make_error(ErrorKind::InvalidArgument, "Cannot search with empty query tokens");
  }
  if (options.filter) {
    return make_error(ErrorKind::Unsupported,
                      "Metadata filters are not yet supported for multi-vector search");
  }
  if (options.max_distance) {
    return make_error(ErrorKind::Unsupported,
                      "max_distance is not yet supported for multi-vector search");
  }
  VELLOX_ASSIGN_OR_RETURN(const std::vector<float> flat,
                          checked_query_tokens(query_tokens, token_dimension()));
  VELLOX_TRY(check_search(k, options));
  if (rerank.factor && *rerank.factor == 0) {
    return make_error(ErrorKind::InvalidValue, "rerank_factor must be at least 1");
  }
  const TokenMatrix query{flat, token_dimension()};
  const std::vector<float> encoded = muvera_encoder_->encode_query(query);
  const size_t ef_floor = muvera_encoder_->fde_dimension() / kEfFloorDivisor;
  const size_t base_ef = std::max(options.ef.value_or(hnsw_ef_search_), ef_floor);

  if (!rerank.factor) {
    return search(encoded, k, SearchOptions{.ef = std::max(base_ef, k)});
  }
  std::vector<uint32_t> candidates;
  if (records_.len() >= 1 && records_.len() <= kExhaustiveLimit) {
    candidates.reserve(records_.len());
    records_.for_each_live([&](Slot slot) { candidates.push_back(slot); });
  } else {
    const size_t fetch = saturating_mul(k, *rerank.factor);
    const SearchOptions dense{.ef = std::max(base_ef, fetch)};
    for (const SlotDistance& hit : run_plan(plan_search(fetch, dense, nullptr), encoded, nullptr)) {
      if (records_.is_live(hit.slot)) candidates.push_back(hit.slot);
    }
  }
  const std::vector<ScoredSlot> best = rerank_by_maxsim(query, *multivec_storage_, candidates, k);
  return slots_to_search_results(records_, as_hits(best), distance_metric_);
}

}  // namespace vellox
