#include <cstdint>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {
#include "vellox/distance/neon_blocked.inc"
}  // namespace

float l2_squared_sve(const float* a, const float* b, size_t dim) {
  if (dim < 4) return l2_squared_scalar(a, b, dim);
  return blocked<SquaredDifference>(a, b, dim);
}

float dot_sve(const float* a, const float* b, size_t dim) {
  if (dim < 4) return dot_scalar(a, b, dim);
  return blocked<Product>(a, b, dim);
}

void l2_squared_many_sve(const float* query, const float* base, size_t count, size_t stride,
                         size_t dim, float* out) {
  if (dim < 4) {
    for (size_t i = 0; i < count; ++i) out[i] = l2_squared_scalar(query, base + i * stride, dim);
    return;
  }
  blocked_many<SquaredDifference>(query, base, count, stride, dim, out);
}

void dot_many_sve(const float* query, const float* base, size_t count, size_t stride,
                  size_t dim, float* out) {
  if (dim < 4) {
    for (size_t i = 0; i < count; ++i) out[i] = dot_scalar(query, base + i * stride, dim);
    return;
  }
  blocked_many<Product>(query, base, count, stride, dim, out);
}

}  // namespace vellox::kernels
