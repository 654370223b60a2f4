// Run-time selection of the kernel build: the first use asks the processor
// for its features and keeps the widest build it runs; every kernel, and
// every kernel handed to a loop, is that build's.
#include <cmath>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "vellox/distance/kernel_builds.h"
#include "vellox/distance/kernels.h"

namespace vellox {
namespace {

// Portable is pushed first and each later push adds a wider build, so the last entry is the widest
// build this processor runs. Each entry's fields follow the declaration order of `KernelBuild`.
std::vector<KernelBuild> detect_builds() {
  std::vector<KernelBuild> builds{{"portable", kernels::l2_squared_portable, kernels::dot_portable,
                                   kernels::l2_squared_many_portable, kernels::dot_many_portable,
                                   kernels::l2_squared_gather_portable,
                                   kernels::dot_gather_portable, kernels::int_dot_portable}};
#if defined(__x86_64__)
  // Fills the feature data that `__builtin_cpu_supports` reads, so the checks stay valid even if
  // this runs before the runtime's own setup.
  __builtin_cpu_init();
  // The AVX2 build is used only when FMA is also present, because its kernels are built on fused
  // multiply-adds.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back({"avx2", kernels::l2_squared_avx2, kernels::dot_avx2,
                      kernels::l2_squared_many_avx2, kernels::dot_many_avx2,
                      kernels::l2_squared_gather_avx2, kernels::dot_gather_avx2,
                      kernels::int_dot_avx2});
  }
  // This check does not depend on the AVX2 one; an AVX-512F processor gets this entry whatever was
  // pushed before it.
  if (__builtin_cpu_supports("avx512f")) {
    // The integer kernel needs byte and word instructions (AVX-512BW) and
    // VNNI; without them the AVX2 one serves.
    const bool vnni = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
    builds.push_back({"avx512", kernels::l2_squared_avx512, kernels::dot_avx512,
                      kernels::l2_squared_many_avx512, kernels::dot_many_avx512,
                      kernels::l2_squared_gather_avx512, kernels::dot_gather_avx512,
                      vnni ? kernels::int_dot_avx512_vnni : kernels::int_dot_avx2});
  }
#elif defined(__aarch64__)
  // NEON is pushed without a check, since Advanced SIMD is part of every AArch64 processor.
  builds.push_back({"neon", kernels::l2_squared_neon, kernels::dot_neon,
                    kernels::l2_squared_many_neon, kernels::dot_many_neon,
                    kernels::l2_squared_gather_neon, kernels::dot_gather_neon,
                    kernels::int_dot_neon});
  // Reads the hardware capability bits that the kernel reports for this process.
  const unsigned long hwcaps = getauxval(AT_HWCAP);
#ifndef HWCAP_SVE
// Supplies the bit when the system headers do not define it.
#define HWCAP_SVE (1UL << 22)
#endif
#ifndef HWCAP_ASIMDHP
#define HWCAP_ASIMDHP (1UL << 10)
#endif
  // The SVE build needs both the SVE and the half-precision Advanced SIMD capabilities.
  if ((hwcaps & HWCAP_SVE) && (hwcaps & HWCAP_ASIMDHP)) {
    builds.push_back({"sve", kernels::l2_squared_sve, kernels::dot_sve,
                      kernels::l2_squared_many_sve, kernels::dot_many_sve,
                      kernels::l2_squared_gather_sve, kernels::dot_gather_sve,
                      kernels::int_dot_sve});
  }
#endif
  return builds;
}

// A function-local static, so detection runs exactly once, with thread-safe initialization, on the
// first call from any entry point.
const std::vector<KernelBuild>& builds() {
  static const std::vector<KernelBuild> detected = detect_builds();
  return detected;
}

}  // namespace

std::span<const KernelBuild> supported_kernel_builds() { return builds(); }

// The last detected build is the widest one.
const KernelBuild& selected_kernel_build() {
  // Refers into a vector that is never changed after construction, so the reference stays valid.
  static const KernelBuild& selected = builds().back();
  return selected;
}

// These hand out the raw function pointers, so a loop can skip the lookup through
// `selected_kernel_build()` on each call.
PairKernel l2_squared_kernel() { return selected_kernel_build().l2_squared; }
PairKernel dot_kernel() { return selected_kernel_build().dot; }
GatherKernel l2_squared_gather_kernel() { return selected_kernel_build().l2_squared_gather; }
GatherKernel dot_gather_kernel() { return selected_kernel_build().dot_gather; }
IntDotKernel int_dot_kernel() { return selected_kernel_build().int_dot; }

uint32_t int_dot_product(const uint8_t* a, const uint8_t* b, size_t dim) {
  return selected_kernel_build().int_dot(a, b, dim);
}

float l2_distance_squared(const float* a, const float* b, size_t dim) {
  return selected_kernel_build().l2_squared(a, b, dim);
}

// Square root of the dispatched squared distance, so the result matches applying `std::sqrt` to
// `l2_distance_squared`.
float l2_distance(const float* a, const float* b, size_t dim) {
  return std::sqrt(l2_distance_squared(a, b, dim));
}

float dot_product(const float* a, const float* b, size_t dim) {
  return selected_kernel_build().dot(a, b, dim);
}

// Uses the same dot kernel that cosine later uses on stored vectors.
float norm_squared(const float* v, size_t dim) { return dot_product(v, v, dim); }

void l2_distance_squared_many(const float* query, const float* base, size_t count, size_t stride,
                              size_t dim, float* out) {
  selected_kernel_build().l2_squared_many(query, base, count, stride, dim, out);
}

void dot_product_many(const float* query, const float* base, size_t count, size_t stride,
                      size_t dim, float* out) {
  selected_kernel_build().dot_many(query, base, count, stride, dim, out);
}

// Three dot products. Example: a = b = (3, 4) gives dot 25 and both squared norms 25, so the
// result is 1 - 25 / (5 * 5) = 0.
float cosine_distance(const float* a, const float* b, size_t dim) {
  const float dot = dot_product(a, b, dim);
  const float norm_a = dot_product(a, a, dim);
  const float norm_b = dot_product(b, b, dim);
  // Checked before dividing; a zero norm gives NaN, not infinity.
  if (norm_a == 0.0f || norm_b == 0.0f) return std::nanf("");
  return 1.0f - dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// `query_norm` is already square-rooted. `cosine_from_parts` then repeats the zero check for b's
// squared norm.
float cosine_distance_precomputed(const float* query, const float* b, size_t dim,
                                  float query_norm) {
  const float dot = dot_product(query, b, dim);
  if (query_norm == 0.0f) return std::nanf("");
  return cosine_from_parts(dot, query_norm, dot_product(b, b, dim));
}

}  // namespace vellox
