// The instruction-set builds of the two primitive kernels. Each build lives in
// its own source file compiled with its own target flags; dispatch.cc picks
// one at run time. Exposed so that tests can compare every build this
// processor runs against the portable one, and benchmarks can time each.
#pragma once

#include <cstddef>
#include <span>

namespace vellox {

using KernelFn = float (*)(const float* a, const float* b, size_t dim);

struct KernelBuild {
  const char* name;
  KernelFn l2_squared;
  KernelFn dot;
};

// The portable build (scalar fused multiply-adds) first, then every other
// build the running processor supports.
std::span<const KernelBuild> supported_kernel_builds();

// The build the dispatch pointers use.
const KernelBuild& selected_kernel_build();

namespace kernels {

// Operands shorter than one lane (4 floats) are summed in index order with
// separate multiply and add, starting from -0.0: an empty operand gives -0.0.
float l2_squared_scalar(const float* a, const float* b, size_t dim);
float dot_scalar(const float* a, const float* b, size_t dim);

float l2_squared_portable(const float* a, const float* b, size_t dim);
float dot_portable(const float* a, const float* b, size_t dim);

#if defined(__x86_64__)
float l2_squared_avx2(const float* a, const float* b, size_t dim);
float dot_avx2(const float* a, const float* b, size_t dim);
float l2_squared_avx512(const float* a, const float* b, size_t dim);
float dot_avx512(const float* a, const float* b, size_t dim);
#endif

#if defined(__aarch64__)
float l2_squared_neon(const float* a, const float* b, size_t dim);
float dot_neon(const float* a, const float* b, size_t dim);
float l2_squared_sve(const float* a, const float* b, size_t dim);
float dot_sve(const float* a, const float* b, size_t dim);
#endif

}  // namespace kernels
}  // namespace vellox
