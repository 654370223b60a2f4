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

}  // namespace vellox::kernels
