/*
 * Pools tokens with deterministic k-means. pool_tokens picks the target count and returns a plain
 * copy when pooling would not shrink the set. Otherwise kmeans_farthest_first_init seeds centroids
 * from actual token rows. kmeans_clustering then alternates nearest-centroid assignment with mean
 * updates and renumbers the surviving clusters densely. mean_pool_clusters averages each label's
 * tokens into one output row per label.
 */
#include "vellox/multivec/token_pooling.h"

#include <algorithm>
#include <limits>

#include "vellox/common/check.h"
#include "vellox/distance/kernels.h"

namespace vellox {
namespace {

// Upper bound on assignment rounds; each round costs count x clusters dot products.
constexpr int kMaxRounds = 10;
// From this round on, a round that changed no fewer assignments than the one
// before ends the clustering: it is oscillating, not converging.
constexpr int kEarlyStopRound = 4;

// Adds `token` into `sum`.
void accumulate(std::span<const float> token, float* sum) {
  for (size_t i = 0; i < token.size(); ++i) sum[i] += token[i];
}

// Multiplies by the reciprocal instead of dividing each value; both call sites skip clusters of
// size 0, so count is never 0 here.
void scale(float* values, size_t dim, uint32_t count) {
  const float reciprocal = 1.0f / static_cast<float>(count);
  for (size_t i = 0; i < dim; ++i) values[i] *= reciprocal;
}

}  // namespace

std::vector<float> pool_tokens(TokenMatrix tokens, uint8_t pool_factor) {
  const size_t count = tokens.count();
  // Ceiling division: 10 tokens with pool_factor 3 give a target of 4. A pool_factor of 0 maps to
  // count instead of dividing by zero.
  const size_t target = pool_factor == 0 ? count : (count + pool_factor - 1) / pool_factor;
  if (pool_factor <= 1 || count <= 1 || target >= count) {
    // Copies the values, because the result owns its tokens while the input is only a view.
    return {tokens.values.begin(), tokens.values.end()};
  }
  return pool_tokens_kmeans(tokens, target);
}

std::vector<float> pool_tokens_kmeans(TokenMatrix tokens, size_t clusters) {
  return mean_pool_clusters(tokens, kmeans_clustering(tokens, clusters));
}

std::vector<float> kmeans_farthest_first_init(TokenMatrix tokens, size_t clusters) {
  const size_t count = tokens.count();
  const size_t dim = tokens.dim;
  VELLOX_CHECK(clusters >= 1 && clusters <= count);
  const PairKernel dot = dot_kernel();
  const PairKernel l2_squared = l2_squared_kernel();
  std::vector<float> centroids;
  centroids.reserve(clusters * dim);
  const auto add_centroid = [&](size_t t) {
    const std::span<const float> token = tokens.row(t);
    centroids.insert(centroids.end(), token.begin(), token.end());
  };

  size_t chosen = 0;
  // Starting at minus infinity with >= makes the first token win the first comparison and later
  // tokens win ties; two tokens of equal squared norm 4.0 pick the second.
  float largest_norm = -std::numeric_limits<float>::infinity();
  for (size_t t = 0; t < count; ++t) {
    const float norm = dot(tokens.row(t).data(), tokens.row(t).data(), dim);
    if (norm >= largest_norm) {
      largest_norm = norm;
      chosen = t;
    }
  }
  add_centroid(chosen);
  // nearest[t] holds the squared distance from token t to its closest chosen centroid. Each round
  // compares only against the newest centroid, so an update costs count distances, not count x
  // chosen.
  std::vector<float> nearest(count, std::numeric_limits<float>::infinity());
  while (centroids.size() < clusters * dim) {
    const float* newest = centroids.data() + centroids.size() - dim;
    float farthest = -std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < count; ++t) {
      nearest[t] = std::min(nearest[t], l2_squared(tokens.row(t).data(), newest, dim));
      // With >= a token is still picked when every distance is 0, as with duplicate tokens. So
      // each pass adds one centroid and the loop ends after exactly clusters picks.
      if (nearest[t] >= farthest) {
        farthest = nearest[t];
        chosen = t;
      }
    }
    add_centroid(chosen);
  }
  return centroids;
}

std::vector<uint32_t> kmeans_clustering(TokenMatrix tokens, size_t clusters) {
  const size_t count = tokens.count();
  const size_t dim = tokens.dim;
  const PairKernel dot = dot_kernel();
  std::vector<float> centroids = kmeans_farthest_first_init(tokens, clusters);
  const auto centroid = [&](size_t c) { return centroids.data() + c * dim; };
  std::vector<float> token_norms(count);
  for (size_t t = 0; t < count; ++t) {
    token_norms[t] = dot(tokens.row(t).data(), tokens.row(t).data(), dim);
  }
  std::vector<float> centroid_norms(clusters);
  for (size_t c = 0; c < clusters; ++c) centroid_norms[c] = dot(centroid(c), centroid(c), dim);

  std::vector<uint32_t> labels(count, 0);
  std::vector<uint32_t> sizes(clusters);
  // Never compared before round 4, by which point it holds round 3's count.
  size_t previous_changes = std::numeric_limits<size_t>::max();
  for (int round = 1; round <= kMaxRounds; ++round) {
    size_t changes = 0;
    for (size_t t = 0; t < count; ++t) {
      const float* token = tokens.row(t).data();
      uint32_t best = 0;
      float best_distance = 0.0f;
      for (size_t c = 0; c < clusters; ++c) {
        // Squared distance expanded as |t|^2 + |c|^2 - 2 t.c, using the cached norms so each pair
        // costs one dot product; for t=(1,0) and c=(0,1) this is 1 + 1 - 0 = 2.
        const float distance =
            token_norms[t] + centroid_norms[c] - 2.0f * dot(token, centroid(c), dim);
        // c == 0 seeds best with the first centroid; the strict < keeps the lower index on ties.
        if (c == 0 || distance < best_distance) {
          best = static_cast<uint32_t>(c);
          best_distance = distance;
        }
      }
      // Labels start at 0, so in round 1 a token nearest centroid 0 does not count as a change.
      if (labels[t] != best) {
        labels[t] = best;
        ++changes;
      }
    }
    // Stops before the update when nothing moved, since the centroids would not change. From round
    // 4 on, a change count at least the previous round's (such as 5 then 5) also ends it.
    if (changes == 0 || (round >= kEarlyStopRound && changes >= previous_changes)) break;
    previous_changes = changes;
    // Each non-empty cluster moves to its mean; an empty one stays put.
    std::fill(sizes.begin(), sizes.end(), 0u);
    for (size_t t = 0; t < count; ++t) {
      // A centroid is zeroed only when its first token arrives, so an empty cluster keeps its old
      // centroid and can win tokens in later rounds.
      if (sizes[labels[t]]++ == 0) std::fill_n(centroid(labels[t]), dim, 0.0f);
      accumulate(tokens.row(t), centroid(labels[t]));
    }
    for (size_t c = 0; c < clusters; ++c) {
      if (sizes[c] == 0) continue;
      scale(centroid(c), dim, sizes[c]);
      centroid_norms[c] = dot(centroid(c), centroid(c), dim);
    }
  }

  // The final labels may skip clusters left empty. Renumbering maps the non-empty ones to 0, 1,
  // ... in index order; sizes {2,0,3} map 0 to 0 and 2 to 1.
  std::vector<uint32_t> renumbered(clusters, 0);
  std::fill(sizes.begin(), sizes.end(), 0u);
  for (const uint32_t label : labels) ++sizes[label];
  uint32_t next = 0;
  for (size_t c = 0; c < clusters; ++c) {
    if (sizes[c] != 0) renumbered[c] = next++;
  }
  for (uint32_t& label : labels) label = renumbered[label];
  return labels;
}

std::vector<float> mean_pool_clusters(TokenMatrix tokens, std::span<const uint32_t> labels) {
  VELLOX_CHECK(labels.size() == tokens.count());
  const size_t dim = tokens.dim;
  // Labels need not be dense. label_count is the largest label plus 1, and labels that never occur
  // are skipped below, so the output has one row per label present.
  const uint32_t label_count =
      labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  std::vector<float> sums(size_t{label_count} * dim, 0.0f);
  std::vector<uint32_t> sizes(label_count, 0);
  for (size_t t = 0; t < labels.size(); ++t) {
    accumulate(tokens.row(t), sums.data() + size_t{labels[t]} * dim);
    ++sizes[labels[t]];
  }
  std::vector<float> means;
  means.reserve(sums.size());
  for (uint32_t label = 0; label < label_count; ++label) {
    if (sizes[label] == 0) continue;
    float* mean = sums.data() + size_t{label} * dim;
    scale(mean, dim, sizes[label]);
    means.insert(means.end(), mean, mean + dim);
  }
  return means;
}

}  // namespace vellox
