// AVX2+FMA build of the blocked kernel. acc0|acc1 and acc2|acc3 share one
// 256-bit register each, so one 16-float step is two fused multiply-adds with
// exactly the lane-to-accumulator assignment of the portable build.
//
// The batched form scores four vectors at a time against one query: four
// independent pairs of accumulator chains share each query load, and the four
// horizontal sums run together after a 4x4 transpose, with the same additions
// in the same order as the single-pair kernel.
#include <immintrin.h>

#include <cstdint>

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

// One vector's accumulators (see blocked) while several are in flight.
struct Chains {
  __m256 acc01 = _mm256_setzero_ps();
  __m256 acc23 = _mm256_setzero_ps();
};

// acc3 + (acc2 + (acc1 + acc0)) after the leftover whole lanes from `lane`
// up to `lanes` went into acc0.
template <typename Op>
__m128 fold(const Chains& c, const float* q, const float* v, size_t lane, size_t lanes) {
  __m128 acc0 = _mm256_castps256_ps128(c.acc01);
  const __m128 acc1 = _mm256_extractf128_ps(c.acc01, 1);
  const __m128 acc2 = _mm256_castps256_ps128(c.acc23);
  const __m128 acc3 = _mm256_extractf128_ps(c.acc23, 1);
  for (; lane < lanes; ++lane) {
    acc0 = Op::step(_mm_loadu_ps(q + lane * 4), _mm_loadu_ps(v + lane * 4), acc0);
  }
  return _mm_add_ps(acc3, _mm_add_ps(acc2, _mm_add_ps(acc1, acc0)));
}

// REQUIRES: dim >= 4.
template <typename Op, typename Rows>
void blocked_rows(const float* q, Rows rows, size_t count, size_t dim, float* out) {
  const size_t lanes = dim / 4;
  const size_t whole = lanes / 4 * 4;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float* v[4] = {rows[i], rows[i + 1], rows[i + 2], rows[i + 3]};
    Chains c[4];
    for (size_t lane = 0; lane < whole; lane += 4) {
      const size_t at = lane * 4;
      const __m256 q01 = _mm256_loadu_ps(q + at);
      const __m256 q23 = _mm256_loadu_ps(q + at + 8);
      for (size_t r = 0; r < 4; ++r) {
        if constexpr (Rows::kStreamed) prefetch(v[r] + at, kPrefetchAhead);
        c[r].acc01 = Op::step(q01, _mm256_loadu_ps(v[r] + at), c[r].acc01);
        c[r].acc23 = Op::step(q23, _mm256_loadu_ps(v[r] + at + 8), c[r].acc23);
      }
    }
    __m128 t0 = fold<Op>(c[0], q, v[0], whole, lanes);
    __m128 t1 = fold<Op>(c[1], q, v[1], whole, lanes);
    __m128 t2 = fold<Op>(c[2], q, v[2], whole, lanes);
    __m128 t3 = fold<Op>(c[3], q, v[3], whole, lanes);
    // Row l of the transpose holds lane l of each vector's t.
    _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
    const __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(t0, t1), t2), t3);
    alignas(16) float sums[4];
    _mm_store_ps(sums, s);
    for (size_t e = lanes * 4; e < dim; ++e) {
      for (size_t r = 0; r < 4; ++r) sums[r] = Op::step(q[e], v[r][e], sums[r]);
    }
    for (size_t r = 0; r < 4; ++r) out[i + r] = sums[r];
  }
  for (; i < count; ++i) out[i] = blocked<Op>(q, rows[i], dim);
}

// Sixteen codes of each operand widened to 16 bits, multiplied and summed in
// pairs into eight 32-bit lanes. Codes are at most 255, so the signed 16-bit
// multiply is exact.
__m256i madd_codes16(const uint8_t* a, const uint8_t* b) {
  const __m256i wa = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i wb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(wa, wb);
}

}  // namespace

// 64 codes per step, then 16, then one at a time.
uint32_t int_dot_avx2(const uint8_t* a, const uint8_t* b, size_t dim) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= dim; i += 64) {
    acc0 = _mm256_add_epi32(acc0, madd_codes16(a + i, b + i));
    acc1 = _mm256_add_epi32(acc1, madd_codes16(a + i + 16, b + i + 16));
    acc0 = _mm256_add_epi32(acc0, madd_codes16(a + i + 32, b + i + 32));
    acc1 = _mm256_add_epi32(acc1, madd_codes16(a + i + 48, b + i + 48));
  }
  for (; i + 16 <= dim; i += 16) acc0 = _mm256_add_epi32(acc0, madd_codes16(a + i, b + i));
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  auto sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  for (; i < dim; ++i) sum += static_cast<uint32_t>(a[i]) * b[i];
  return sum;
}

#define VELLOX_KERNEL_BUILD avx2
#include "vellox/distance/build_entry_points.inc"
#undef VELLOX_KERNEL_BUILD

}  // namespace vellox::kernels
