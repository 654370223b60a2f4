// Vectors shared by the graph tests and the C++ benchmarks: seeded clusters
// and the exact distance a graph ranks by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"

namespace vellox::test_support {

struct Clusters {
  size_t count = 100;
  float spread = 0.25f;  // standard deviation around each centre
  // Draws the centres from their own generator with this seed, so that
  // every data seed shares them; otherwise the data seed draws them first.
  std::optional<uint32_t> centre_seed;
};

// n vectors of `dim` floats, row-major, around centres drawn uniformly in
// [-1, 1]^dim; each point's centre is drawn at random, so insertion order
// has no locality.
inline std::vector<float> clustered_vectors(size_t n, size_t dim, const Clusters& clusters,
                                            uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, clusters.spread);
  std::vector<float> centres(clusters.count * dim);
  if (clusters.centre_seed) {
    std::mt19937 centre_rng(*clusters.centre_seed);
    for (float& x : centres) x = uniform(centre_rng);
  } else {
    for (float& x : centres) x = uniform(rng);
  }
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters.count;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + normal(rng);
  }
  return out;
}

// The distance a graph ranks by: squared L2, cosine distance, negated dot
// product.
inline float graph_distance(Metric metric, const float* a, const float* b, size_t dim) {
  switch (metric) {
    case Metric::Cosine:
      return cosine_distance(a, b, dim);
    case Metric::InnerProduct:
      return -dot_product(a, b, dim);
    case Metric::L2:
      break;
  }
  return l2_distance_squared(a, b, dim);
}

}  // namespace vellox::test_support
