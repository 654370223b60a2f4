/*
 * Includes the shared entry-point file with VELLOX_KERNEL_BUILD set to neon, over privately
 * included blocked helpers.
 */
#include <cstdint>

#include "vellox/distance/kernel_builds.h"

namespace vellox::kernels {
namespace {
#include "vellox/distance/neon_blocked.inc"
}  // namespace

#define VELLOX_KERNEL_BUILD neon
#include "vellox/distance/build_entry_points.inc"
#undef VELLOX_KERNEL_BUILD

}  // namespace vellox::kernels
