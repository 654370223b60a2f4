/*
 * Reuses the NEON blocked helpers and entry-point file under the build name sve, and adds
 * int_dot_sve, which returns codes_dot.
 */
#include <cstdint>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {
#include "vellox/distance/neon_blocked.inc"
}  // namespace

#define VELLOX_KERNEL_BUILD sve
#include "vellox/distance/build_entry_points.inc"
#undef VELLOX_KERNEL_BUILD

uint32_t int_dot_sve(const uint8_t* a, const uint8_t* b, size_t dim) {
  return codes_dot(a, b, dim);
}

}  // namespace vellox::kernels
