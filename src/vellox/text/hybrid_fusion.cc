/*
 * Merges a dense ranking and a keyword ranking into one list. Each ranking is folded into a map
 * keyed by id, which sums the weighted reciprocal ranks and keeps the value each side reported.
 * The map is then flattened, sorted by fused score and cut to k.
 */
#include "vellox/text/hybrid_fusion.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <string_view>

namespace vellox {
namespace {

// Per-id accumulator. A side's optional stays empty when that ranking never names the id, so an id
// found by one side only carries that side's term alone.
struct Fused {
  float score = 0.0f;
  std::optional<float> keyword_score;
  std::optional<float> semantic_score;
};

// Adds weight / (rrf_k + rank) for every candidate: the integer sum is
// converted to f32 once, its reciprocal taken in f32, then weighted and
// added to the running score.
void add_ranking(std::span<const RankedId> ranking, float weight, size_t rrf_k,
                 std::optional<float> Fused::* reported,
                 absl::flat_hash_map<std::string_view, Fused>& fused) {
  for (size_t i = 0; i < ranking.size(); ++i) {
    // i counts from 0, so the rank is i + 1: with rrf_k 60, the first candidate adds weight / 61
    // and the third adds weight / 63.
    const float reciprocal = 1.0f / static_cast<float>(rrf_k + i + 1);
    // The keys view the ranking's own strings, which outlive the map because it lives only for
    // this call.
    Fused& entry = fused[ranking[i].id];
    entry.score += weight * reciprocal;
    entry.*reported = ranking[i].value;
  }
}

}  // namespace

std::vector<HybridResult> weighted_reciprocal_rank_fusion(std::span<const RankedId> dense,
                                                          std::span<const RankedId> keyword,
                                                          size_t k, float alpha, size_t rrf_k) {
  // With alpha 0 the dense ids still appear, each scoring 0 unless the keyword side also ranks it.
  alpha = std::clamp(alpha, 0.0f, 1.0f);
  absl::flat_hash_map<std::string_view, Fused> fused;
  fused.reserve(dense.size() + keyword.size());
  add_ranking(dense, alpha, rrf_k, &Fused::semantic_score, fused);
  add_ranking(keyword, 1.0f - alpha, rrf_k, &Fused::keyword_score, fused);
  std::vector<HybridResult> out;
  out.reserve(fused.size());
  for (const auto& [id, entry] : fused) {
    out.push_back({std::string(id), entry.score, entry.keyword_score, entry.semantic_score});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HybridResult& a, const HybridResult& b) { return a.score > b.score; });
  // A k of 0 returns an empty list.
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace vellox
