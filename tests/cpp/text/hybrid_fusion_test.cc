/*
 * Checks weighted reciprocal rank fusion of a dense list and a keyword list: an id scores alpha/(k
 * + rank) from the dense side plus (1 - alpha)/(k + rank) from the keyword side, and the fused
 * list keeps each side's raw score.
 */
#include "vellox/text/hybrid_fusion.h"

#include <gtest/gtest.h>

namespace vellox {
namespace {

TEST(HybridFusion, WeightedReciprocalRanks) {
  const std::vector<RankedId> dense{{"both", 0.1f}, {"dense", 0.2f}};
  const std::vector<RankedId> keyword{{"both", 9.0f}, {"keyword", 4.0f}};
  const auto fused = weighted_reciprocal_rank_fusion(dense, keyword, 10, 0.5f, 60);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "both");
  // Ranked first by both sides at alpha 0.5: 1/61, in f32.
  const float first = 0.5f * (1.0f / 61.0f);
  // Rank 1 on each side with k 60 gives 0.5 × 1/61 twice.
  EXPECT_EQ(fused[0].score, first + first);
  EXPECT_EQ(fused[0].semantic_score, 0.1f);
  EXPECT_EQ(fused[0].keyword_score, 9.0f);
  for (const HybridResult& one_side : {fused[1], fused[2]}) {
    // Rank 2 on a single side gives 0.5 × 1/62.
    EXPECT_EQ(one_side.score, 0.5f * (1.0f / 62.0f));
    EXPECT_NE(one_side.keyword_score.has_value(), one_side.semantic_score.has_value());
  }
}

TEST(HybridFusion, AlphaWeighsTheSidesAndKTruncates) {
  const std::vector<RankedId> dense{{"d1", 0.1f}, {"d2", 0.2f}};
  const std::vector<RankedId> keyword{{"k1", 3.0f}};
  const auto dense_only = weighted_reciprocal_rank_fusion(dense, keyword, 10, 1.0f, 60);
  ASSERT_EQ(dense_only.size(), 3u);
  EXPECT_EQ(dense_only[0].id, "d1");
  EXPECT_EQ(dense_only[1].id, "d2");
  EXPECT_EQ(dense_only[2].id, "k1");
  // At alpha 1 the keyword side has weight 0, so "k1" scores 0 and sorts last.
  EXPECT_EQ(dense_only[2].score, 0.0f);
  // Out of range alphas are clamped.
  const auto keyword_only = weighted_reciprocal_rank_fusion(dense, keyword, 1, -3.0f, 1);
  ASSERT_EQ(keyword_only.size(), 1u);
  EXPECT_EQ(keyword_only[0].id, "k1");
  // Alpha -3 clamps to 0, so the keyword weight is 1; with k 1 and rank 1 the score is 1/(1 + 1) =
  // 0.5, and the limit of 1 keeps only this result.
  EXPECT_EQ(keyword_only[0].score, 0.5f);
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 5, 0.5f, 60).empty());
}

}  // namespace
}  // namespace vellox
