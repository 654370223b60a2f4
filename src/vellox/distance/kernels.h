// Distance kernels over dense float32 vectors. Every comparison of two
// vectors in the system goes through these functions.
//
// The arithmetic order is fixed (four accumulators of four lanes, fused
// multiply-adds, a fixed reduction order), so every instruction-set build
// returns bit-identical results; the build is chosen once, on first use.
//
// REQUIRES: both operands hold `dim` floats. Callers check dimensions before
// any kernel runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellox {

// The kernel the dispatched functions call, for loops that score many pairs:
// calling it directly saves one call per distance and returns the same bits.
using PairKernel = float (*)(const float* a, const float* b, size_t dim);
PairKernel l2_squared_kernel();
PairKernel dot_kernel();

// Scores several vectors anywhere in memory against one query: out[i] =
// kernel(query, rows[i], dim) for i < count, bit for bit, with several
// vectors in flight at once (a graph node's neighbours, say).
using GatherKernel = void (*)(const float* query, const float* const* rows, size_t count,
                              size_t dim, float* out);
GatherKernel l2_squared_gather_kernel();
GatherKernel dot_gather_kernel();

// Sum of a[i] * b[i] over two arrays of one-byte codes (scalar
// quantization), exact in any order. REQUIRES: dim <= 65535, which keeps
// 255 * 255 * dim within 32 bits.
using IntDotKernel = uint32_t (*)(const uint8_t* a, const uint8_t* b, size_t dim);
IntDotKernel int_dot_kernel();
uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t dim);

float l2_distance_squared(const float* a, const float* b, size_t dim);
float l2_distance(const float* a, const float* b, size_t dim);
float dot_product(const float* a, const float* b, size_t dim);
float norm_squared(const float* v, size_t dim);

// Batched forms for scans: out[i] = l2_distance_squared(query, base + i *
// stride, dim) (resp. dot_product) for i < count, bit for bit, several
// vectors at a time. `stride` is in floats.
void l2_distance_squared_many(const float* query, const float* base, size_t count, size_t stride,
                              size_t dim, float* out);
void dot_product_many(const float* query, const float* base, size_t count, size_t stride,
                      size_t dim, float* out);

// 1 - cos(a, b); NaN when either vector has a zero norm. Not clamped.
float cosine_distance(const float* a, const float* b, size_t dim);
// As cosine_distance with the query's norm (already square-rooted) known.
float cosine_distance_precomputed(const float* query, const float* b, size_t dim, float query_norm);
// The cosine distance from its parts: a dot product, the query norm and the
// squared norm of the other vector.
inline float cosine_from_parts(float dot, float query_norm, float b_norm_squared);

}  // namespace vellox

#include <cmath>
#include <limits>

namespace vellox {

inline float cosine_from_parts(float dot, float query_norm, float b_norm_squared) {
  if (query_norm == 0.0f || b_norm_squared == 0.0f) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return 1.0f - dot / (query_norm * std::sqrt(b_norm_squared));
}

}  // namespace vellox
