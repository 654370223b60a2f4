// Pooling of a document's tokens before they are stored: k-means groups
// similar tokens and each group is kept as its mean, so a document keeps
// about 1/pool_factor of its tokens at a small cost in scoring accuracy.
// Distances are squared Euclidean, in float; every step is deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/multivec/token_matrix.h"

namespace vellox {

// The tokens to store for a document: pooled to ceil(n / pool_factor)
// clusters (fewer when clusters end empty), or unchanged when pool_factor is
// 0 or 1, there is one token, or the target would not reduce the count.
std::vector<float> pool_tokens(TokenMatrix tokens, uint8_t pool_factor);
// mean_pool_clusters(tokens, kmeans_clustering(tokens, clusters)).
std::vector<float> pool_tokens_kmeans(TokenMatrix tokens, size_t clusters);

// `clusters` starting centroids (flat, tokens.dim floats each): first the
// token of the largest squared norm, then repeatedly the token farthest from
// every centroid chosen so far; ties go to the later token.
// REQUIRES: 1 <= clusters <= tokens.count().
std::vector<float> kmeans_farthest_first_init(TokenMatrix tokens, size_t clusters);
// A cluster number per token, the non-empty clusters numbered 0, 1, ... in
// the order of their starting centroids. At most 10 rounds of assignment
// (nearest centroid, the first on ties) and update (each non-empty cluster's
// mean); stops early when no assignment changed, or from round 4 on when the
// changes did not decrease.
std::vector<uint32_t> kmeans_clustering(TokenMatrix tokens, size_t clusters);
// The mean of each cluster's tokens, in increasing label order.
std::vector<float> mean_pool_clusters(TokenMatrix tokens, std::span<const uint32_t> labels);

}  // namespace vellox
