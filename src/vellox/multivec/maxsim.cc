/*
 * Computes late-interaction scores. MaxSimScorer holds the query, a gather kernel and scratch
 * buffers. For each query token it gets inner products with all document rows in one kernel call,
 * keeps the largest and adds it to a running total. maxsim and maxsim_batch use a single scorer,
 * maxsim_batch_par builds one per parallel chunk, and rerank_by_maxsim fetches stored tokens,
 * scores them on the pool, sorts best first and truncates to k.
 */
#include "vellox/multivec/maxsim.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vellox/common/check.h"
#include "vellox/common/worker_pool.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/total_order.h"

namespace vellox {
namespace {

// Documents per task of the worker pool: a document costs query tokens x
// document tokens products, so a few of them outweigh the scheduling.
constexpr size_t kDocumentsPerTask = 8;

// Scores documents one after another with one kernel and reused buffers.
class MaxSimScorer {
 public:
  // The kernel is looked up once per scorer, not once per document.
  explicit MaxSimScorer(TokenMatrix query) : query_(query), gather_(dot_gather_kernel()) {}

  float score(TokenMatrix document) {
    if (document.empty() || query_.empty()) return 0.0f;
    VELLOX_CHECK(document.dim == query_.dim);
    const size_t count = document.count();
    // Scratch sized per document and reused across score calls, so it is only reallocated when a
    // larger document arrives.
    rows_.resize(count);
    products_.resize(count);
    // Row pointers let one gather call cover every document token for a given query token.
    for (size_t d = 0; d < count; ++d) rows_[d] = document.row(d).data();
    float total = 0.0f;
    for (size_t q = 0; q < query_.count(); ++q) {
      gather_(query_.row(q).data(), rows_.data(), count, query_.dim, products_.data());
      // Safe to seed from the first product: the early return guarantees count is at least 1.
      float best = products_[0];
      for (size_t d = 1; d < count; ++d) best = std::max(best, products_[d]);
      total += best;
    }
    return total;
  }

 private:
  TokenMatrix query_;
  GatherKernel gather_;
  std::vector<const float*> rows_;
  std::vector<float> products_;
};

}  // namespace

float maxsim(TokenMatrix query, TokenMatrix document) {
  return MaxSimScorer(query).score(document);
}

std::vector<float> maxsim_batch(TokenMatrix query, std::span<const TokenMatrix> documents) {
  MaxSimScorer scorer(query);
  std::vector<float> scores(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) scores[i] = scorer.score(documents[i]);
  return scores;
}

std::vector<float> maxsim_batch_par(TokenMatrix query, std::span<const TokenMatrix> documents) {
  std::vector<float> scores(documents.size());
  worker_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, documents.size(), kDocumentsPerTask),
                      [&](const tbb::blocked_range<size_t>& range) {
                        // One scorer per chunk, since its scratch buffers cannot be shared between
                        // threads; each index i is written by exactly one chunk.
                        MaxSimScorer scorer(query);
                        for (size_t i = range.begin(); i != range.end(); ++i) {
                          scores[i] = scorer.score(documents[i]);
                        }
                      });
  });
  return scores;
}

std::vector<ScoredSlot> rerank_by_maxsim(TokenMatrix query, const MultiVecStorage& storage,
                                         std::span<const uint32_t> candidates, size_t k) {
  std::vector<ScoredSlot> scored;
  std::vector<TokenMatrix> documents;
  scored.reserve(candidates.size());
  documents.reserve(candidates.size());
  for (const uint32_t slot : candidates) {
    const std::optional<TokenMatrix> tokens = storage.get_tokens(slot);
    // Slots with no entry or no tokens are skipped, and scored and documents are pushed together
    // so their indexes stay aligned.
    if (!tokens || tokens->empty()) continue;
    scored.push_back({slot, 0.0f});
    documents.push_back(*tokens);
  }
  const std::vector<float> scores = maxsim_batch_par(query, documents);
  for (size_t i = 0; i < scored.size(); ++i) scored[i].score = scores[i];
  // Best first is smallest negated score, in the one order of distances.
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredSlot& a, const ScoredSlot& b) {
    return distance_less(-a.score, -b.score);
  });
  // k of 0 leaves an empty result.
  if (scored.size() > k) scored.resize(k);
  return scored;
}

}  // namespace vellox
