// AVX2+FMA build of the blocked kernel. acc0|acc1 and acc2|acc3 share one
// 256-bit register each, so one 16-float step is two fused multiply-adds with
// exactly the lane-to-accumulator assignment of the portable build.
#include <immintrin.h>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {

struct SquaredDifference {
  static __m256 step(__m256 a, __m256 b, __m256 acc) {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_fmadd_ps(d, d, acc);
  }
  static __m128 step(__m128 a, __m128 b, __m128 acc) {
    const __m128 d = _mm_sub_ps(a, b);
    return _mm_fmadd_ps(d, d, acc);
  }
  static float step(float a, float b, float acc) {
    const float d = a - b;
    return __builtin_fmaf(d, d, acc);
  }
};

struct Product {
  static __m256 step(__m256 a, __m256 b, __m256 acc) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 step(__m128 a, __m128 b, __m128 acc) { return _mm_fmadd_ps(a, b, acc); }
  static float step(float a, float b, float acc) { return __builtin_fmaf(a, b, acc); }
};

template <typename Op>
float blocked(const float* a, const float* b, size_t dim) {
  const size_t lanes = dim / 4;
  __m256 acc01 = _mm256_setzero_ps();
  __m256 acc23 = _mm256_setzero_ps();
  size_t lane = 0;
  for (; lane + 4 <= lanes; lane += 4) {
    const size_t base = lane * 4;
    acc01 = Op::step(_mm256_loadu_ps(a + base), _mm256_loadu_ps(b + base), acc01);
    acc23 = Op::step(_mm256_loadu_ps(a + base + 8), _mm256_loadu_ps(b + base + 8), acc23);
  }
  __m128 acc0 = _mm256_castps256_ps128(acc01);
  const __m128 acc1 = _mm256_extractf128_ps(acc01, 1);
  const __m128 acc2 = _mm256_castps256_ps128(acc23);
  const __m128 acc3 = _mm256_extractf128_ps(acc23, 1);
  for (; lane < lanes; ++lane) {
    acc0 = Op::step(_mm_loadu_ps(a + lane * 4), _mm_loadu_ps(b + lane * 4), acc0);
  }
  const __m128 t = _mm_add_ps(acc3, _mm_add_ps(acc2, _mm_add_ps(acc1, acc0)));
  alignas(16) float t_lanes[4];
  _mm_store_ps(t_lanes, t);
  float sum = ((t_lanes[0] + t_lanes[1]) + t_lanes[2]) + t_lanes[3];
  for (size_t i = lanes * 4; i < dim; ++i) {
    sum = Op::step(a[i], b[i], sum);
  }
  return sum;
}

}  // namespace

float l2_squared_avx2(const float* a, const float* b, size_t dim) {
  if (dim < 4) return l2_squared_scalar(a, b, dim);
  return blocked<SquaredDifference>(a, b, dim);
}

float dot_avx2(const float* a, const float* b, size_t dim) {
  if (dim < 4) return dot_scalar(a, b, dim);
  return blocked<Product>(a, b, dim);
}

}  // namespace vellox::kernels
