/*
 * Tests the MaxSim score, the sum over query tokens of each one's best dot product with any
 * document token, against a plain loop. Sequential and parallel batch scoring and single scoring
 * must match it exactly. Empty sides score zero. rerank_by_maxsim must order candidates best
 * first, skip slots with no tokens or no storage, and cut at the requested count.
 */
#include "vellox/multivec/maxsim.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/distance/kernels.h"

namespace vellox {
namespace {

// The score written out plainly: every pair, one product at a time.
float reference_maxsim(TokenMatrix query, TokenMatrix document) {
  float total = 0.0f;
  // An empty document scores 0 rather than a sum of negative infinities.
  if (document.empty()) return total;
  for (size_t q = 0; q < query.count(); ++q) {
    // Starting at negative infinity lets a document whose best products are all negative still
    // give its true maximum.
    float best = -std::numeric_limits<float>::infinity();
    for (size_t d = 0; d < document.count(); ++d) {
      // The reference uses the same dot_product kernel, so exact float equality below is a fair
      // demand on maxsim.
      best = std::max(best, dot_product(query.row(q).data(), document.row(d).data(), query.dim));
    }
    total += best;
  }
  return total;
}

std::vector<float> random_tokens(std::mt19937& rng, size_t count, size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> values(count * dim);
  for (float& v : values) v = normal(rng);
  return values;
}

// Documents of 0 to 40 tokens, in dimensions on both sides of the kernel's
// lane width.
TEST(MaxSimTest, EqualsThePlainReferenceSequentialAndParallel) {
  std::mt19937 rng(5);
  for (const size_t dim : {3, 16, 17}) {
    const std::vector<float> query_values = random_tokens(rng, 7, dim);
    const TokenMatrix query{query_values, dim};
    std::vector<std::vector<float>> values;
    // (i * 7) % 41 for i below 60 covers document sizes from 0 to 40, including the empty document
    // at i = 0.
    for (size_t i = 0; i < 60; ++i) values.push_back(random_tokens(rng, (i * 7) % 41, dim));
    std::vector<TokenMatrix> documents;
    std::vector<float> want;
    for (const auto& v : values) {
      documents.push_back({v, dim});
      want.push_back(reference_maxsim(query, documents.back()));
    }
    EXPECT_EQ(maxsim_batch(query, documents), want) << dim;
    EXPECT_EQ(maxsim_batch_par(query, documents), want) << dim;
    EXPECT_EQ(maxsim(query, documents[1]), want[1]);
  }
}

TEST(MaxSimTest, EmptyDocumentsAndQueriesScoreZero) {
  const std::vector<float> tokens = {1, 2};
  // An empty document or an empty query both give 0: there is nothing to take the best of, or
  // nothing to sum.
  EXPECT_EQ(maxsim({tokens, 2}, {{}, 2}), 0.0f);
  EXPECT_EQ(maxsim({{}, 2}, {tokens, 2}), 0.0f);
}

TEST(RerankTest, BestFirstSkippingSlotsWithoutTokens) {
  MultiVecStorage storage(2);
  const float inf = std::numeric_limits<float>::infinity();
  // Scores for the query {(1, 0), (0, 1)}: slot 0: 1 + 1, slot 1: none,
  // slot 2: 3 + 0, slot 3: 1 + 1 (a tie with slot 0), slot 4: NaN.
  const std::vector<std::vector<float>> documents = {
      {1, 0, 0, 1}, {}, {3, 0}, {0.5f, 1, 1, 0.5f}, {inf, -inf}};
  for (uint32_t slot = 0; slot < documents.size(); ++slot) {
    ASSERT_TRUE(storage.put(slot, {documents[slot], 2}));
  }
  const std::vector<float> query = {1, 0, 0, 1};
  // Slot 1 is stored with no tokens and slot 9 was never stored; both are missing from the ranking
  // below, so four of six candidates come back.
  const std::vector<uint32_t> candidates = {4, 3, 1, 0, 2, 9};
  const auto ranked = rerank_by_maxsim({query, 2}, storage, candidates, 10);
  std::vector<uint32_t> slots;
  for (const ScoredSlot& s : ranked) slots.push_back(s.slot);
  // Slot 2 scores 3, then slots 3 and 0 tie at 2 and come back in that order; slot 4's NaN score
  // ranks last rather than first.
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 3, 0, 4}));
  EXPECT_EQ(ranked[0].score, 3.0f);
  EXPECT_EQ(ranked[1].score, 2.0f);

  const auto top_two = rerank_by_maxsim({query, 2}, storage, candidates, 2);
  ASSERT_EQ(top_two.size(), 2u);
  // With a limit of 2, the second place is slot 3 from the tie, the same as in the full ranking.
  EXPECT_EQ(top_two[1].slot, 3u);
}

}  // namespace
}  // namespace vellox
