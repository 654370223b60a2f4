// Distance types of the graph. Each is a stateless type chosen at compile
// time, so the search loop is generated once per metric with no per-distance
// dispatch.
//
// `bind(query, query_norm, dim)` gives the distances from one vector (its
// norm square-rooted) with the kernel looked up once; the bound form takes a
// stored vector and that vector's squared norm, which node storage keeps (one
// per node, computed with `norm_squared`). Because that is the kernel
// `cosine_distance` would call, the values are bit-identical to it while the
// cosine form runs one dot product instead of two or three.
//
// The bound form also scores several stored vectors at once:
// `many(rows, count, out, norm_squared)` sets out[i] to the distance of
// rows[i], whose squared norm is norm_squared(i), bit for bit as one call
// each would; the kernel keeps several vectors' loads in flight.
#pragma once

#include <cstddef>

#include "vellox/distance/kernels.h"

namespace vellox::graph_metric {

// Squared Euclidean distance; reported as its square root.
struct L2 {
  struct Bound {
    PairKernel kernel;
    GatherKernel gather;
    const float* query;
    size_t dim;
    Bound with_query(const float* other, float) const { return {kernel, gather, other, dim}; }
    float operator()(const float* b, float) const { return kernel(query, b, dim); }
    template <typename NormOf>
    void many(const float* const* rows, size_t count, float* out, const NormOf&) const {
      gather(query, rows, count, dim, out);
    }
  };
  static Bound bind(const float* query, float, size_t dim) {
    return {l2_squared_kernel(), l2_squared_gather_kernel(), query, dim};
  }
};

// 1 - cosine similarity; NaN when either norm is 0.
struct Cosine {
  struct Bound {
    PairKernel kernel;
    GatherKernel gather;
    const float* query;
    float query_norm;
    size_t dim;
    Bound with_query(const float* other, float other_norm) const {
      return {kernel, gather, other, other_norm, dim};
    }
    float operator()(const float* b, float b_norm_squared) const {
      return cosine_from_parts(kernel(query, b, dim), query_norm, b_norm_squared);
    }
    template <typename NormOf>
    void many(const float* const* rows, size_t count, float* out,
              const NormOf& norm_squared) const {
      gather(query, rows, count, dim, out);
      for (size_t i = 0; i < count; ++i) {
        out[i] = cosine_from_parts(out[i], query_norm, norm_squared(i));
      }
    }
  };
  static Bound bind(const float* query, float query_norm, size_t dim) {
    return {dot_kernel(), dot_gather_kernel(), query, query_norm, dim};
  }
};

// Negated dot product.
struct NegDot {
  struct Bound {
    PairKernel kernel;
    GatherKernel gather;
    const float* query;
    size_t dim;
    Bound with_query(const float* other, float) const { return {kernel, gather, other, dim}; }
    float operator()(const float* b, float) const { return -kernel(query, b, dim); }
    template <typename NormOf>
    void many(const float* const* rows, size_t count, float* out, const NormOf&) const {
      gather(query, rows, count, dim, out);
      for (size_t i = 0; i < count; ++i) out[i] = -out[i];
    }
  };
  static Bound bind(const float* query, float, size_t dim) {
    return {dot_kernel(), dot_gather_kernel(), query, dim};
  }
};

}  // namespace vellox::graph_metric
