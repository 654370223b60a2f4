// Weighted reciprocal rank fusion of a dense and a keyword ranking: every
// candidate gains weight / (rrf_k + rank) from each list it is in (ranks
// from 1), with weight alpha on the dense side and 1 - alpha on the keyword
// side. The arithmetic is in f32, as below, so that scores are reproducible.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellox {

inline constexpr float kDefaultHybridAlpha = 0.5f;
inline constexpr size_t kDefaultRrfK = 60;

// One candidate of a ranking, best first: a distance (dense) or a BM25
// score (keyword).
struct RankedId {
  std::string id;
  float value;
};

struct HybridResult {
  std::string id;
  float score;                          // the fused score
  std::optional<float> keyword_score;   // present when the keyword side found it
  std::optional<float> semantic_score;  // the dense distance, when found there
};

// The k best ids by fused score, descending (ties in no fixed order), each
// with what either side reported for it (a repeated id keeps the last
// value). `alpha` is clamped to [0, 1].
std::vector<HybridResult> weighted_reciprocal_rank_fusion(std::span<const RankedId> dense,
                                                          std::span<const RankedId> keyword,
                                                          size_t k, float alpha, size_t rrf_k);

}  // namespace vellox
