// Time of the multi-vector building blocks on documents of the size late-
// interaction models give (32 tokens of 128 floats) and queries of 16 tokens:
// encoding a document (and a query), pooling a document's tokens, and
// MaxSim over a block of documents, on one thread, on the worker pool, and
// written out pair by pair with the dispatched kernel (the baseline the
// scorer's one-lookup gather loop is meant to beat).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "vellox/distance/kernels.h"
#include "vellox/multivec/maxsim.h"
#include "vellox/multivec/muvera_encoder.h"
#include "vellox/multivec/token_pooling.h"

namespace {

using vellox::TokenMatrix;

constexpr size_t kTokenDim = 128;
constexpr size_t kDocumentTokens = 32;
constexpr size_t kQueryTokens = 16;
// 2,000 documents of 32 tokens of 128 floats: 8,192,000 floats in the shared corpus.
constexpr size_t kDocuments = 2000;

// Returns count rows of kTokenDim standard-normal floats; a fixed seed makes every run use the
// same data.
std::vector<float> random_tokens(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(count * kTokenDim);
  for (float& v : values) v = normal(rng);
  return values;
}

// Built with default options on first use and kept in a static, so construction falls outside the
// timed loops; the created result is dereferenced unchecked.
const vellox::MuveraEncoder& encoder() {
  static const vellox::MuveraEncoder made = *vellox::MuveraEncoder::create(kTokenDim, {});
  return made;
}

void BM_EncodeDocument(benchmark::State& state) {
  const std::vector<float> tokens = random_tokens(kDocumentTokens, 1);
  for (auto _ : state) {
    // DoNotOptimize keeps the encoded result from being discarded as unused.
    benchmark::DoNotOptimize(encoder().encode_document({tokens, kTokenDim}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDocument);

void BM_EncodeQuery(benchmark::State& state) {
  const std::vector<float> tokens = random_tokens(kQueryTokens, 2);
  for (auto _ : state) benchmark::DoNotOptimize(encoder().encode_query({tokens, kTokenDim}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeQuery);

void BM_PoolDocumentByTwo(benchmark::State& state) {
  const std::vector<float> tokens = random_tokens(kDocumentTokens, 3);
  // Pools the 32 document tokens with a second argument of 2.
  for (auto _ : state) benchmark::DoNotOptimize(vellox::pool_tokens({tokens, kTokenDim}, 2));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolDocumentByTwo);

// Members initialise in declaration order, so values exists before the constructor body slices it;
// documents are views into values, which must not be reallocated afterwards.
struct Corpus {
  std::vector<float> query = random_tokens(kQueryTokens, 4);
  std::vector<float> values = random_tokens(kDocuments * kDocumentTokens, 5);
  std::vector<TokenMatrix> documents;
  Corpus() {
    for (size_t d = 0; d < kDocuments; ++d) {
      documents.push_back(
          {std::span(values).subspan(d * kDocumentTokens * kTokenDim, kDocumentTokens * kTokenDim),
           kTokenDim});
    }
  }
};

// Built once on first call, outside any timed loop, and shared by the three MaxSim benchmarks.
const Corpus& corpus() {
  static const Corpus made;
  return made;
}

void BM_MaxSimBatch(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vellox::maxsim_batch({c.query, kTokenDim}, c.documents));
  }
  // Items are documents, so items per second reads as documents scored per second.
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_MaxSimBatch)->Unit(benchmark::kMicrosecond);

void BM_MaxSimBatchParallel(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vellox::maxsim_batch_par({c.query, kTokenDim}, c.documents));
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
// Real time, because the work runs on the worker pool and the calling thread's CPU time would
// undercount it.
BENCHMARK(BM_MaxSimBatchParallel)->Unit(benchmark::kMicrosecond)->UseRealTime();

// For each document, sums over query tokens the best dot product with any document token: 16 × 32
// = 512 kernel calls per document, 1,024,000 per iteration.
void BM_MaxSimPairByPair(benchmark::State& state) {
  const Corpus& c = corpus();
  const TokenMatrix query{c.query, kTokenDim};
  std::vector<float> scores(kDocuments);
  for (auto _ : state) {
    for (size_t d = 0; d < kDocuments; ++d) {
      float total = 0.0f;
      for (size_t q = 0; q < kQueryTokens; ++q) {
        // Starting at negative infinity lets the first dot product win even when all are negative.
        float best = -std::numeric_limits<float>::infinity();
        for (size_t t = 0; t < kDocumentTokens; ++t) {
          best = std::max(best, vellox::dot_product(query.row(q).data(),
                                                    c.documents[d].row(t).data(), kTokenDim));
        }
        total += best;
      }
      scores[d] = total;
    }
    // Together these keep the compiler from dropping the score writes as dead stores.
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_MaxSimPairByPair)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
