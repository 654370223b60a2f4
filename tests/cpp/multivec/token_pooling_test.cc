#include "vellox/multivec/token_pooling.h"

#include <vector>

#include <gtest/gtest.h>

namespace vellox {
namespace {

// Three tight groups in the plane, interleaved in token order.
const std::vector<float> kGroups = {
    10, 0, 0, 10, -10, -10,  //
    11, 0, 0, 11, -11, -10,  //
    10, 1, 0, 12, -10, -11,
};

TEST(TokenPoolingTest, PoolsOnlyWhenTheCountWouldShrink) {
  const std::vector<float> five = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
  const std::vector<float> one = {7, 8};
  struct Case {
    std::vector<float> tokens;
    uint8_t pool_factor;
    size_t tokens_kept;
  };
  const Case cases[] = {
      {five, 0, 5}, {five, 1, 5}, {one, 2, 1}, {five, 2, 3}, {five, 5, 1}, {five, 200, 1},
  };
  for (const Case& c : cases) {
    const std::vector<float> pooled = pool_tokens({c.tokens, 2}, c.pool_factor);
    EXPECT_EQ(pooled.size(), c.tokens_kept * 2) << int{c.pool_factor};
    if (c.tokens_kept * 2 == c.tokens.size()) {
      EXPECT_EQ(pooled, c.tokens);
    }
  }
}

TEST(TokenPoolingTest, IdenticalTokensPoolToThemselves) {
  const std::vector<float> twice = {0.3f, -1.7f, 0.3f, -1.7f};
  EXPECT_EQ(pool_tokens({twice, 2}, 2), (std::vector<float>{0.3f, -1.7f}));
}

TEST(TokenPoolingTest, GroupsPoolToTheirMeans) {
  // Nine tokens at pool factor 3: three clusters, numbered in the order of
  // their starting centroids (the largest norm first, then the farthest).
  const std::vector<float> pooled = pool_tokens({kGroups, 2}, 3);
  const float third = 1.0f / 3.0f;
  const std::vector<float> want = {
      (-10.0f + -11.0f + -10.0f) * third, (-10.0f + -10.0f + -11.0f) * third,
      (0.0f + 0.0f + 0.0f) * third,       (10.0f + 11.0f + 12.0f) * third,
      (10.0f + 11.0f + 10.0f) * third,    (0.0f + 0.0f + 1.0f) * third,
  };
  EXPECT_EQ(pooled, want);
}

TEST(TokenPoolingTest, FarthestFirstStartsFromTheLargestNormAndTakesTheLastTie) {
  // Tokens 0 and 3 tie for the largest norm: the later one starts; token 0
  // is farthest from it; tokens 1 and 2 are then equally far from both: the
  // later one again.
  const std::vector<float> tokens = {0, 5, 3, 0, -3, 0, 0, -5};
  const std::vector<float> centroids = kmeans_farthest_first_init({tokens, 2}, 3);
  EXPECT_EQ(centroids, (std::vector<float>{0, -5, 0, 5, -3, 0}));
}

TEST(TokenPoolingTest, ClusteringLabelsInCentroidOrderWithoutGaps) {
  const std::vector<uint32_t> labels = kmeans_clustering({kGroups, 2}, 3);
  EXPECT_EQ(labels, (std::vector<uint32_t>{2, 1, 0, 2, 1, 0, 2, 1, 0}));
  // Four clusters over two distinct points: two stay empty, so the pooled
  // document keeps two tokens.
  const std::vector<float> two_points = {1, 1, 1, 1, 5, 5, 5, 5};
  EXPECT_EQ(kmeans_clustering({two_points, 2}, 4), (std::vector<uint32_t>{1, 1, 0, 0}));
  EXPECT_EQ(pool_tokens_kmeans({two_points, 2}, 4), (std::vector<float>{5, 5, 1, 1}));
}

TEST(TokenPoolingTest, MeanPoolingFollowsLabelOrder) {
  const std::vector<float> tokens = {1, 2, 3, 4, 5, 6};
  const std::vector<uint32_t> labels = {1, 0, 1};
  EXPECT_EQ(mean_pool_clusters({tokens, 2}, labels), (std::vector<float>{3, 4, 3, 4}));
}

}  // namespace
}  // namespace vellox
