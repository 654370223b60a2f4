// The checks a search passes at the store's edge and the one plan that
// decides how it is answered (search_plan.h).
#include "vellox/store/search_plan.h"

#include <algorithm>
#include <cmath>

#include "vellox/common/saturating.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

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

// Graphs of at most this many nodes in all, or with more than this share
// of matching nodes, are searched unfiltered and their hits filtered
// afterwards: a filtered walk pays for its two-hop probes only when few
// nodes match.
constexpr size_t kPostFilterMaxNodes = 1000;
constexpr float kPostFilterMinShare = 0.4f;
// A post-filtered search fetches at least this many times the hits it
// needs, and more in proportion to how few nodes match.
constexpr size_t kPostFilterMinOverfetch = 10;
constexpr float kPostFilterMinShareForOverfetch = 0.01f;

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

Status VectorStore::check_search(size_t k, const SearchOptions& options) const {
  if (k == 0) return make_error(ErrorKind::InvalidValue, "k must be greater than 0");
  if (options.ef && *options.ef < k) {
    return make_error(ErrorKind::InvalidValue, "ef ({}) must be >= k ({})", *options.ef, k);
  }
  if (options.max_distance && *options.max_distance < 0.0f) {
    return make_error(ErrorKind::InvalidValue, "max_distance must be non-negative");
  }
  return ok();
}

Status VectorStore::check_query(std::span<const float> query) const {
  VELLOX_TRY(check_query_dimension(records_.dimensions(), query.size()));
  if (!all_finite(query)) {
    return make_error(ErrorKind::InvalidArgument,
                      "Segment search failed: Vector contains invalid values (NaN or Infinity)");
  }
  return ok();
}

size_t VectorStore::effective_ef(const SearchOptions& options, size_t k) const {
  return std::max(options.ef.value_or(hnsw_ef_search_), k);
}

float VectorStore::matching_share(const SlotFilter& matching, size_t nodes) const {
  if (const Bitmap* candidates = matching.candidate_slots()) {
    return std::min(1.0f, static_cast<float>(candidates->cardinality()) /
                              static_cast<float>(std::max<size_t>(nodes, 1)));
  }
  // Tested on at most 100 evenly spaced slots; a dead slot never matches,
  // as a dead graph node takes no place.
  const size_t slots = records_.slot_count();
  if (slots == 0) return 1.0f;
  const size_t samples = std::min<size_t>(slots, 100);
  const size_t step = std::max<size_t>(1, slots / samples);
  size_t matched = 0;
  for (size_t i = 0; i < samples; ++i) {
    if (matching(static_cast<Slot>(i * step))) ++matched;
  }
  return static_cast<float>(matched) / static_cast<float>(samples);
}

SearchPlan VectorStore::plan_search(size_t k, const SearchOptions& options,
                                    const SlotFilter* matching) const {
  const size_t nodes = segments_ ? segments_->len() : 0;
  // Caller-given sizes never reach beyond what can be found, so huge k or
  // oversampling factors cannot overflow or over-allocate.
  const size_t limit = std::max<size_t>({nodes, records_.len(), 1});
  SearchPlan plan;
  plan.k = std::min(k, limit);
  plan.rescore = pending_quantization_ && rescore_;
  plan.fetch = plan.rescore ? std::max(plan.k, scaled_count(oversample_, plan.k, limit)) : plan.k;
  const size_t ef = std::max(std::min(effective_ef(options, k), limit), plan.k);
  plan.beam = std::max(ef, plan.fetch);

  if (matching == nullptr) {
    const bool walk = nodes > 0 && !exact_scan_is_cheaper(records_.len(), nodes, plan.beam);
    plan.mode = walk ? SearchMode::Graph : SearchMode::Exact;
    return plan;
  }
  // A matching set known to be small is scored directly: exact, and cheaper
  // than a walk, which scores about ef * M nodes and, when few nodes match,
  // probes many more to find them.
  if (const Bitmap* candidates = matching->candidate_slots();
      candidates != nullptr && candidates->cardinality() <= direct_scoring_limit(ef)) {
    plan.mode = SearchMode::DirectScoring;
    return plan;
  }
  if (nodes == 0) {
    plan.mode = SearchMode::Exact;
    return plan;
  }
  const float share = matching_share(*matching, nodes);
  if (nodes <= kPostFilterMaxNodes || share > kPostFilterMinShare) {
    plan.mode = SearchMode::PostFilter;
    const float factor = 1.0f / std::max(share, kPostFilterMinShareForOverfetch);
    const size_t overfetch = std::max(scaled_count(factor, plan.fetch, nodes),
                                      saturating_mul(kPostFilterMinOverfetch, plan.fetch));
    plan.post_filter_fetch = std::max(std::min(overfetch, nodes), plan.fetch);
    return plan;
  }
  plan.mode = SearchMode::FilteredWalk;
  plan.entry_budget = saturating_mul(plan.beam, hnsw_m_);
  return plan;
}

size_t VectorStore::direct_scoring_limit(size_t ef) const {
  return saturating_mul(std::max(ef, kDirectScoringMinEf), hnsw_m_);
}

size_t VectorStore::confirm_limit(const SearchOptions& options, size_t k) const {
  // Confirming a candidate set costs one metadata test per candidate; a walk
  // over a set this size would test about as many, several of them twice.
  return saturating_mul(8, direct_scoring_limit(effective_ef(options, k)));
}

}  // namespace vellox
