// AVX-512F build of the blocked kernel. One 512-bit register holds all four
// accumulators (acc0 in the low 128 bits), so a 16-float step is a single
// fused multiply-add with the portable build's lane assignment.
#include <immintrin.h>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {

struct SquaredDifference {
  static __m512 step(__m512 a, __m512 b, __m512 acc) {
    const __m512 d = _mm512_sub_ps(a, b);
    return _mm512_fmadd_ps(d, d, acc);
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
  static __m512 step(__m512 a, __m512 b, __m512 acc) { return _mm512_fmadd_ps(a, b, acc); }
  static __m128 step(__m128 a, __m128 b, __m128 acc) { return _mm_fmadd_ps(a, b, acc); }
  static float step(float a, float b, float acc) { return __builtin_fmaf(a, b, acc); }
};

template <typename Op>
float blocked(const float* a, const float* b, size_t dim) {
  const size_t lanes = dim / 4;
  __m512 acc = _mm512_setzero_ps();
  size_t lane = 0;
  for (; lane + 4 <= lanes; lane += 4) {
    const size_t base = lane * 4;
    acc = Op::step(_mm512_loadu_ps(a + base), _mm512_loadu_ps(b + base), acc);
  }
  // Spill instead of extracting: GCC 12 warns inside the extract intrinsic.
  alignas(64) float acc_lanes[16];
  _mm512_store_ps(acc_lanes, acc);
  __m128 acc0 = _mm_load_ps(acc_lanes);
  const __m128 acc1 = _mm_load_ps(acc_lanes + 4);
  const __m128 acc2 = _mm_load_ps(acc_lanes + 8);
  const __m128 acc3 = _mm_load_ps(acc_lanes + 12);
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

float l2_squared_avx512(const float* a, const float* b, size_t dim) {
  if (dim < 4) return l2_squared_scalar(a, b, dim);
  return blocked<SquaredDifference>(a, b, dim);
}

float dot_avx512(const float* a, const float* b, size_t dim) {
  if (dim < 4) return dot_scalar(a, b, dim);
  return blocked<Product>(a, b, dim);
}

}  // namespace vellox::kernels
