// Late-interaction scoring: a document's score for a query is, summed over
// the query's tokens in order, the largest inner product of that token with
// any of the document's tokens. A document without tokens scores 0.
//
// Products are the distance kernel's inner products; the kernel is looked up
// once per call and scratch is allocated per call (or per parallel chunk),
// never per token pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/multivec/multivec_storage.h"
#include "vellox/multivec/token_matrix.h"

namespace vellox {

// REQUIRES for all: every document has the query's dimension.
float maxsim(TokenMatrix query, TokenMatrix document);
// One score per document, in order, on the calling thread.
std::vector<float> maxsim_batch(TokenMatrix query, std::span<const TokenMatrix> documents);
// The same scores, the documents spread over the worker pool.
std::vector<float> maxsim_batch_par(TokenMatrix query, std::span<const TokenMatrix> documents);

struct ScoredSlot {
  uint32_t slot = 0;
  float score = 0.0f;
};

// The best `k` of `candidates` by their stored tokens' score for `query`,
// best first; candidates without stored tokens are left out, equal scores
// keep the candidates' order and a NaN score comes last. Scored on the
// worker pool.
std::vector<ScoredSlot> rerank_by_maxsim(TokenMatrix query, const MultiVecStorage& storage,
                                         std::span<const uint32_t> candidates, size_t k);

}  // namespace vellox
