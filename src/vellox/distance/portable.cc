// The reference build: the blocked kernel written lane by lane with scalar
// fused multiply-adds. Every other build must match it bit for bit.
//
// Blocked order: operands are viewed as 4-float lanes. Four accumulators
// acc0..acc3 take lanes c, c+1, c+2, c+3 of each group of four; leftover whole
// lanes go into acc0. Reduction is t = acc3 + (acc2 + (acc1 + acc0)) lane-wise,
// then s = ((t0 + t1) + t2) + t3, then the last dim % 4 elements are folded in
// one at a time with a fused multiply-add.
#include <cmath>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {

constexpr size_t kLane = 4;

struct SquaredDifference {
  static float step(float a, float b, float acc) {
    const float d = a - b;
    return std::fma(d, d, acc);
  }
};

struct Product {
  static float step(float a, float b, float acc) { return std::fma(a, b, acc); }
};

template <typename Op>
float blocked(const float* a, const float* b, size_t dim) {
  float acc[4][kLane] = {};
  const size_t lanes = dim / kLane;
  size_t lane = 0;
  for (; lane + 4 <= lanes; lane += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const size_t base = (lane + j) * kLane;
      for (size_t l = 0; l < kLane; ++l) {
        acc[j][l] = Op::step(a[base + l], b[base + l], acc[j][l]);
      }
    }
  }
  for (; lane < lanes; ++lane) {
    const size_t base = lane * kLane;
    for (size_t l = 0; l < kLane; ++l) {
      acc[0][l] = Op::step(a[base + l], b[base + l], acc[0][l]);
    }
  }
  float t[kLane];
  for (size_t l = 0; l < kLane; ++l) {
    t[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  }
  float sum = ((t[0] + t[1]) + t[2]) + t[3];
  for (size_t i = lanes * kLane; i < dim; ++i) {
    sum = Op::step(a[i], b[i], sum);
  }
  return sum;
}

}  // namespace

float l2_squared_portable(const float* a, const float* b, size_t dim) {
  if (dim < kLane) return l2_squared_scalar(a, b, dim);
  return blocked<SquaredDifference>(a, b, dim);
}

float dot_portable(const float* a, const float* b, size_t dim) {
  if (dim < kLane) return dot_scalar(a, b, dim);
  return blocked<Product>(a, b, dim);
}

}  // namespace vellox::kernels

namespace vellox::kernels {

// The reference batched form is the single-pair kernel in a loop.
void l2_squared_many_portable(const float* query, const float* base, size_t count, size_t stride,
                              size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = l2_squared_portable(query, base + i * stride, dim);
}

void dot_many_portable(const float* query, const float* base, size_t count, size_t stride,
                       size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot_portable(query, base + i * stride, dim);
}

void l2_squared_gather_portable(const float* query, const float* const* rows, size_t count,
                                size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = l2_squared_portable(query, rows[i], dim);
}

void dot_gather_portable(const float* query, const float* const* rows, size_t count, size_t dim,
                         float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot_portable(query, rows[i], dim);
}

}  // namespace vellox::kernels

namespace vellox::kernels {

// Unsigned 32-bit arithmetic wraps, so any summation order gives the same
// value; the builds only differ in how many codes they take per step.
uint32_t int_dot_portable(const uint8_t* a, const uint8_t* b, size_t dim) {
  uint32_t sum = 0;
  for (size_t i = 0; i < dim; ++i) sum += static_cast<uint32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace vellox::kernels
