// Distance types of the graph. Each is a stateless type chosen at compile
// time, so the search loop is generated once per metric with no per-distance
// dispatch. `distance` compares two stored vectors; `distance_precomputed`
// compares a query whose norm (square-rooted) is known.
//
// The `_stored` forms take squared norms that the caller already holds (node
// storage keeps one per node, computed with `norm_squared`). Because the
// kernel that produced them is the one `cosine_distance` would call, they
// return bit-identical values while the cosine form runs one dot product
// instead of two or three.
#pragma once

#include <cstddef>

#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"

namespace vellox::graph_metric {

// Squared Euclidean distance; reported as its square root.
struct L2 {
  static constexpr Metric kMetric = Metric::L2;
  // Distances from one query with the kernel looked up once: `b` is a stored
  // vector, `b_norm_squared` its squared norm. Same values as distance_stored.
  struct Bound {
    PairKernel kernel;
    const float* query;
    size_t dim;
    float operator()(const float* b, float) const { return kernel(query, b, dim); }
  };
  static Bound bind(const float* query, float, size_t dim) {
    return {l2_squared_kernel(), query, dim};
  }
  static float distance(const float* a, const float* b, size_t dim) {
    return l2_distance_squared(a, b, dim);
  }
  static float distance_precomputed(const float* query, const float* b, size_t dim, float) {
    return l2_distance_squared(query, b, dim);
  }
  static float distance_stored(const float* query, float, const float* b, float, size_t dim) {
    return l2_distance_squared(query, b, dim);
  }
};

struct Cosine {
  static constexpr Metric kMetric = Metric::Cosine;
  struct Bound {
    PairKernel kernel;
    const float* query;
    float query_norm;
    size_t dim;
    float operator()(const float* b, float b_norm_squared) const {
      return cosine_from_parts(kernel(query, b, dim), query_norm, b_norm_squared);
    }
  };
  static Bound bind(const float* query, float query_norm, size_t dim) {
    return {dot_kernel(), query, query_norm, dim};
  }
  static float distance(const float* a, const float* b, size_t dim) {
    return cosine_distance(a, b, dim);
  }
  static float distance_precomputed(const float* query, const float* b, size_t dim,
                                    float query_norm) {
    return cosine_distance_precomputed(query, b, dim, query_norm);
  }
  // `query_norm` is square-rooted; `b_norm_squared` is not.
  static float distance_stored(const float* query, float query_norm, const float* b,
                               float b_norm_squared, size_t dim) {
    return cosine_from_parts(dot_product(query, b, dim), query_norm, b_norm_squared);
  }
};

// Negated dot product.
struct NegDot {
  static constexpr Metric kMetric = Metric::InnerProduct;
  struct Bound {
    PairKernel kernel;
    const float* query;
    size_t dim;
    float operator()(const float* b, float) const { return -kernel(query, b, dim); }
  };
  static Bound bind(const float* query, float, size_t dim) { return {dot_kernel(), query, dim}; }
  static float distance(const float* a, const float* b, size_t dim) {
    return -dot_product(a, b, dim);
  }
  static float distance_precomputed(const float* query, const float* b, size_t dim, float) {
    return -dot_product(query, b, dim);
  }
  static float distance_stored(const float* query, float, const float* b, float, size_t dim) {
    return -dot_product(query, b, dim);
  }
};

}  // namespace vellox::graph_metric
