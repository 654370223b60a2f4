// AVX-512F build of the blocked kernel. One 512-bit register holds all four
// accumulators (acc0 in the low 128 bits), so a 16-float step is a single
// fused multiply-add with the portable build's lane assignment.
//
// The batched form scores four vectors at a time against one query: four
// independent accumulator chains share each query load, and the four
// reductions run together after a 128-bit block transpose, with the same
// additions in the same order as the single-pair kernel.
#include <immintrin.h>

#include <cstdint>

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

// A step on the low 128 bits (acc0) only; the other accumulators keep their
// bits. Used for the whole lanes left over after the 16-float steps.
__m512 low_step(SquaredDifference, __m512 a, __m512 b, __m512 acc) {
  const __m512 d = _mm512_sub_ps(a, b);
  return _mm512_mask3_fmadd_ps(d, d, acc, 0x000F);
}

__m512 low_step(Product, __m512 a, __m512 b, __m512 acc) {
  return _mm512_mask3_fmadd_ps(a, b, acc, 0x000F);
}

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

// How far ahead of the loads the batched kernels prefetch the base vectors,
// in floats (16 KiB): far enough to cover memory latency at streaming rates,
// near enough to stay within the first-level cache. The address is formed as
// an integer: it may lie past the caller's last vector, which a prefetch
// tolerates but pointer arithmetic does not.
constexpr size_t kPrefetchAhead = 4096;

inline void prefetch(const float* p, size_t ahead_floats) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + ahead_floats * sizeof(float)));
}

// Reduces four accumulator registers (blocks acc0..acc3 each) to the four
// sums before the scalar tail: t = acc3 + (acc2 + (acc1 + acc0)) lane-wise,
// then ((t0 + t1) + t2) + t3.
// The unmasked shuffle and permute intrinsics trip GCC 12's uninitialized
// warning; their zero-masked forms with every lane selected are the same
// instructions.
constexpr __mmask16 kAll = 0xFFFF;

void reduce4(__m512 a, __m512 b, __m512 c, __m512 d, float sums[4]) {
  // Transpose the 128-bit blocks: m_j holds block j of a, b, c and d.
  const __m512 ab01 = _mm512_maskz_shuffle_f32x4(kAll, a, b, 0x44);
  const __m512 ab23 = _mm512_maskz_shuffle_f32x4(kAll, a, b, 0xEE);
  const __m512 cd01 = _mm512_maskz_shuffle_f32x4(kAll, c, d, 0x44);
  const __m512 cd23 = _mm512_maskz_shuffle_f32x4(kAll, c, d, 0xEE);
  const __m512 m0 = _mm512_maskz_shuffle_f32x4(kAll, ab01, cd01, 0x88);
  const __m512 m1 = _mm512_maskz_shuffle_f32x4(kAll, ab01, cd01, 0xDD);
  const __m512 m2 = _mm512_maskz_shuffle_f32x4(kAll, ab23, cd23, 0x88);
  const __m512 m3 = _mm512_maskz_shuffle_f32x4(kAll, ab23, cd23, 0xDD);
  const __m512 t = _mm512_add_ps(m3, _mm512_add_ps(m2, _mm512_add_ps(m1, m0)));
  // Element 0 of each block becomes ((t0 + t1) + t2) + t3 of that block.
  const __m512 t1 = _mm512_maskz_permute_ps(kAll, t, 1);
  const __m512 t2 = _mm512_maskz_permute_ps(kAll, t, 2);
  const __m512 t3 = _mm512_maskz_permute_ps(kAll, t, 3);
  const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(t, t1), t2), t3);
  alignas(64) float s_lanes[16];
  _mm512_store_ps(s_lanes, s);
  for (size_t v = 0; v < 4; ++v) sums[v] = s_lanes[v * 4];
}

// REQUIRES: dim >= 4.
template <typename Op, typename Rows>
void blocked_rows(const float* q, Rows rows, size_t count, size_t dim, float* out) {
  const size_t lanes = dim / 4;
  const size_t wide = lanes / 4 * 16;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float* v0 = rows[i];
    const float* v1 = rows[i + 1];
    const float* v2 = rows[i + 2];
    const float* v3 = rows[i + 3];
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = acc0;
    __m512 acc2 = acc0;
    __m512 acc3 = acc0;
    for (size_t j = 0; j < wide; j += 16) {
      if constexpr (Rows::kStreamed) {
        prefetch(v0 + j, kPrefetchAhead);
        prefetch(v1 + j, kPrefetchAhead);
        prefetch(v2 + j, kPrefetchAhead);
        prefetch(v3 + j, kPrefetchAhead);
      }
      const __m512 qj = _mm512_loadu_ps(q + j);
      acc0 = Op::step(qj, _mm512_loadu_ps(v0 + j), acc0);
      acc1 = Op::step(qj, _mm512_loadu_ps(v1 + j), acc1);
      acc2 = Op::step(qj, _mm512_loadu_ps(v2 + j), acc2);
      acc3 = Op::step(qj, _mm512_loadu_ps(v3 + j), acc3);
    }
    for (size_t j = wide; j < lanes * 4; j += 4) {
      const __m512 qj = _mm512_maskz_loadu_ps(0x000F, q + j);
      acc0 = low_step(Op{}, qj, _mm512_maskz_loadu_ps(0x000F, v0 + j), acc0);
      acc1 = low_step(Op{}, qj, _mm512_maskz_loadu_ps(0x000F, v1 + j), acc1);
      acc2 = low_step(Op{}, qj, _mm512_maskz_loadu_ps(0x000F, v2 + j), acc2);
      acc3 = low_step(Op{}, qj, _mm512_maskz_loadu_ps(0x000F, v3 + j), acc3);
    }
    float sums[4];
    reduce4(acc0, acc1, acc2, acc3, sums);
    for (size_t t = lanes * 4; t < dim; ++t) {
      sums[0] = Op::step(q[t], v0[t], sums[0]);
      sums[1] = Op::step(q[t], v1[t], sums[1]);
      sums[2] = Op::step(q[t], v2[t], sums[2]);
      sums[3] = Op::step(q[t], v3[t], sums[3]);
    }
    for (size_t v = 0; v < 4; ++v) out[i + v] = sums[v];
  }
  for (; i < count; ++i) out[i] = blocked<Op>(q, rows[i], dim);
}

}  // namespace

#define VELLOX_KERNEL_BUILD avx512
#include "vellox/distance/build_entry_points.inc"
#undef VELLOX_KERNEL_BUILD

}  // namespace vellox::kernels
