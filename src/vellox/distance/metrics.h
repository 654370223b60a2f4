// One description per metric: the distance the graphs and the exact scan
// rank by (against one stored vector, a gathered list of them, or a strided
// run of them), the distance reported to callers, and the score.
//
// Each metric is a stateless type chosen once per query (with_metric), so
// the loops that score vectors are generated once per metric with no
// per-distance dispatch.
//
// `bind(query, query_norm, dim)` gives the distances from one vector (its
// norm square-rooted) with the kernels looked up once; the bound form takes
// a stored vector and that vector's squared norm, which node storage keeps
// (one per node, computed with `norm_squared`). Because that is the kernel
// `cosine_distance` would call, the values are bit-identical to it while the
// cosine form runs one dot product instead of two or three.
//
// The bound form also scores several stored vectors at once, bit for bit as
// one call each would, with several vectors' loads in flight:
// `many(rows, count, out, norm_squared)` scores vectors anywhere in memory
// (norm_squared(i) gives the squared norm of rows[i]); `run(vectors, count,
// stride, out)` scores vectors `stride` floats apart and computes their norms
// itself.
//
// Ranking distances: smaller is closer. `report(d)` turns one into the
// distance callers see (the ranking distance is monotone in it), and
// `score(reported)` into a score, larger for closer.
#pragma once

#include <cmath>
#include <cstddef>

#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"

namespace vellox::metrics {

// The bound form of a metric that ranks by one kernel's value, as it is or
// negated, and needs no norms (L2 and inner product): `Many` is the kernel's
// strided form.
template <void (*Many)(const float*, const float*, size_t, size_t, size_t, float*), bool kNegate>
struct NormFreeBound {
  PairKernel kernel;
  GatherKernel gather;
  const float* query;
  size_t dim;
  NormFreeBound with_query(const float* other, float) const { return {kernel, gather, other, dim}; }
  float operator()(const float* b, float) const {
    const float d = kernel(query, b, dim);
    if constexpr (kNegate) return -d;
    return d;
  }
  template <typename NormOf>
  void many(const float* const* rows, size_t count, float* out, const NormOf&) const {
    gather(query, rows, count, dim, out);
    negate(out, count);
  }
  void run(const float* vectors, size_t count, size_t stride, float* out) const {
    Many(query, vectors, count, stride, dim, out);
    negate(out, count);
  }

 private:
  static void negate(float* out, size_t count) {
    if constexpr (kNegate) {
      for (size_t i = 0; i < count; ++i) out[i] = -out[i];
    }
  }
};

// Ranked by the squared Euclidean distance; reported as its square root. A
// quantized graph estimates the squared distance and can land slightly
// below zero for a near duplicate; that is reported as 0, not as the NaN
// of a negative square root. Score: 1 / (1 + distance).
struct L2 {
  using Bound = NormFreeBound<l2_distance_squared_many, false>;
  static Bound bind(const float* query, float, size_t dim) {
    return {l2_squared_kernel(), l2_squared_gather_kernel(), query, dim};
  }
  static float report(float ranked) { return std::sqrt(ranked < 0.0f ? 0.0f : ranked); }
  static double score(float reported) { return 1.0 / (1.0 + static_cast<double>(reported)); }
};

// 1 - cosine similarity, ranked and reported; NaN when either norm is 0.
// Score: the cosine similarity, 1 - distance.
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
    void run(const float* vectors, size_t count, size_t stride, float* out) const {
      dot_product_many(query, vectors, count, stride, dim, out);
      for (size_t i = 0; i < count; ++i) {
        const float* v = vectors + i * stride;
        out[i] = cosine_from_parts(out[i], query_norm, kernel(v, v, dim));
      }
    }
  };
  static Bound bind(const float* query, float query_norm, size_t dim) {
    return {dot_kernel(), dot_gather_kernel(), query, query_norm, dim};
  }
  static float report(float ranked) { return ranked; }
  static double score(float reported) { return 1.0 - static_cast<double>(reported); }
};

// The negated dot product, ranked and reported. Score: the dot product.
struct InnerProduct {
  using Bound = NormFreeBound<dot_product_many, true>;
  static Bound bind(const float* query, float, size_t dim) {
    return {dot_kernel(), dot_gather_kernel(), query, dim};
  }
  static float report(float ranked) { return ranked; }
  static double score(float reported) { return -static_cast<double>(reported); }
};

}  // namespace vellox::metrics

namespace vellox {

// Calls f with the description type of `metric`: the one place a metric
// value becomes a type, once per query or per batch.
template <typename F>
decltype(auto) with_metric(Metric metric, F&& f) {
  switch (metric) {
    case Metric::Cosine:
      return f(metrics::Cosine{});
    case Metric::InnerProduct:
      return f(metrics::InnerProduct{});
    case Metric::L2:
      break;
  }
  return f(metrics::L2{});
}

}  // namespace vellox
