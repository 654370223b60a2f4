#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {

// Contraction is off for the whole project, so `sum + d * d` rounds twice, as
// the short-operand rule requires.
float l2_squared_scalar(const float* a, const float* b, size_t dim) {
  float sum = -0.0f;
  for (size_t i = 0; i < dim; ++i) {
    const float d = a[i] - b[i];
    sum = sum + d * d;
  }
  return sum;
}

float dot_scalar(const float* a, const float* b, size_t dim) {
  float sum = -0.0f;
  for (size_t i = 0; i < dim; ++i) {
    sum = sum + a[i] * b[i];
  }
  return sum;
}

}  // namespace vellox::kernels
