// The integer dot product of 8-bit codes with AVX-512 VNNI: 32 codes of each
// operand widened to 16 bits, multiplied, summed in pairs and accumulated
// into sixteen 32-bit lanes by one instruction (vpdpwssd). Codes are at most
// 255, so the signed 16-bit multiply is exact. Compiled with AVX-512BW and
// VNNI on top of AVX-512F; dispatch.cc uses it only where both exist.
#include <immintrin.h>

#include <cstdint>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {

__m512i widen32(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

}  // namespace

// 64 codes per step, then 16, then one at a time.
uint32_t int_dot_avx512_vnni(const uint8_t* a, const uint8_t* b, size_t dim) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= dim; i += 64) {
    acc0 = _mm512_dpwssd_epi32(acc0, widen32(a + i), widen32(b + i));
    acc1 = _mm512_dpwssd_epi32(acc1, widen32(a + i + 32), widen32(b + i + 32));
  }
  __m256i acc16 = _mm256_setzero_si256();
  for (; i + 16 <= dim; i += 16) {
    const __m256i wa =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i wb =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc16 = _mm256_add_epi32(acc16, _mm256_madd_epi16(wa, wb));
  }
  // Spilled rather than reduced with the extract intrinsics, inside which
  // GCC 12 warns.
  alignas(64) uint32_t lanes[16];
  alignas(32) uint32_t lanes16[8];
  _mm512_store_si512(lanes, _mm512_add_epi32(acc0, acc1));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes16), acc16);
  uint32_t sum = 0;
  for (const uint32_t lane : lanes) sum += lane;
  for (const uint32_t lane : lanes16) sum += lane;
  for (; i < dim; ++i) sum += static_cast<uint32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace vellox::kernels
