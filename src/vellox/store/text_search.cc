// Keyword search and hybrid (dense + keyword) search.
//
// Keyword hits are live records only, and a filter is applied inside the
// keyword search, so a selective filter still fills the keyword side.
// The index answers with every change so far, committed or not: a search
// never needs a flush or a commit first.
#include <algorithm>
#include <functional>

#include "vellox/store/slot_filter.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr const char* kNotEnabled = "Text search not enabled. Call enable_text_search() first.";
// Candidates fetched by each side: k times this, more under a filter.
constexpr size_t kFetchFactor = 2;
// Under a filter, each side fetches four times k, because rejected candidates could otherwise
// leave a side short. For example, k = 5 fetches 20 rather than 10.
constexpr size_t kFilteredFetchFactor = 4;

}  // namespace

// The index gets k and a liveness test by id. Each hit's id is then resolved again for its
// metadata, and an id that no longer resolves is skipped, so fewer than k results can return.
Result<std::vector<TextSearchResult>> VectorStore::search_text(std::string_view query,
                                                               size_t k) const {
  if (!text_index_) return make_error(ErrorKind::Unsupported, kNotEnabled);
  if (k == 0) return make_error(ErrorKind::InvalidValue, "k must be greater than 0");
  const std::function<bool(std::string_view)> live = [&](std::string_view id) {
    return live_slot(id).has_value();
  };
  VELLOX_ASSIGN_OR_RETURN(std::vector<TextHit> hits, text_index_->search(query, k, live));
  std::vector<TextSearchResult> out;
  out.reserve(hits.size());
  for (TextHit& hit : hits) {
    const std::optional<Slot> slot = live_slot(hit.id);
    if (!slot) continue;
    out.push_back({std::move(hit.id), hit.score, records_.entry(*slot).metadata()});
  }
  return out;
}

Result<std::vector<HybridSearchResult>> VectorStore::search_hybrid(
    std::span<const float> query, std::string_view query_text, size_t k,
    const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
    std::optional<size_t> rrf_k) const {
  // This check runs before the text index check. Unlike check_query_dimension, an unset dimension
  // of 0 is not exempt: only an empty query passes then.
  if (query.size() != records_.dimensions()) {
    return make_error(ErrorKind::Dimension,
                      "Query vector dimension {} does not match store dimension {}", query.size(),
                      records_.dimensions());
  }
  if (!text_index_) return make_error(ErrorKind::Unsupported, kNotEnabled);
  if (k == 0) return make_error(ErrorKind::InvalidValue, "k must be greater than 0");
  const size_t fetch_k = k * (filter ? kFilteredFetchFactor : kFetchFactor);

  std::vector<RankedId> dense;
  // An empty record table skips the dense side, leaving only keyword hits to fuse.
  if (!records_.is_empty()) {
    SearchOptions options;
    // The beam is widened to at least fetch_k so that the dense search can return that many
    // candidates.
    options.ef = std::max(hnsw_ef_search_, fetch_k);
    options.filter = filter;
    VELLOX_ASSIGN_OR_RETURN(std::vector<SearchResult> hits, search(query, fetch_k, options));
    dense.reserve(hits.size());
    for (SearchResult& hit : hits) dense.push_back({std::move(hit.id), hit.distance});
  }

  std::optional<SlotFilter> matching;
  // Here a record without metadata fails every filter. sparse_search instead treats missing
  // metadata as an empty object.
  if (filter) matching.emplace(records_, metadata_index_, *filter, AbsentMetadata::NeverMatches);
  // A keyword hit must both resolve to a live slot and, under a filter, pass it.
  const std::function<bool(std::string_view)> accept = [&](std::string_view id) {
    const std::optional<Slot> slot = live_slot(id);
    return slot && (!matching || (*matching)(*slot));
  };
  VELLOX_ASSIGN_OR_RETURN(std::vector<TextHit> text_hits,
                          text_index_->search(query_text, fetch_k, accept));
  std::vector<RankedId> keyword;
  keyword.reserve(text_hits.size());
  for (TextHit& hit : text_hits) keyword.push_back({std::move(hit.id), hit.score});

  std::vector<HybridResult> fused = weighted_reciprocal_rank_fusion(
      dense, keyword, k, alpha.value_or(kDefaultHybridAlpha), rrf_k.value_or(kDefaultRrfK));
  std::vector<HybridSearchResult> out;
  out.reserve(fused.size());
  for (HybridResult& result : fused) {
    // A fused id that no longer resolves keeps its result, with no metadata.
    const std::optional<Slot> slot = live_slot(result.id);
    std::optional<Json> metadata;
    if (slot) metadata = records_.entry(*slot).metadata();
    out.push_back({std::move(result), std::move(metadata)});
  }
  return out;
}

}  // namespace vellox
