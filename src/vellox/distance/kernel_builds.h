// The instruction-set builds of the two primitive float kernels, in a
// single-pair, a batched (strided) and a gathered form, and of the integer dot product of 8-bit
// codes. Each build lives in its own source file compiled with
// its own target flags; dispatch.cc picks one at run time. Exposed so that
// tests can compare every build this processor runs against the portable one,
// and benchmarks can time each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellox {

using KernelFn = float (*)(const float* a, const float* b, size_t dim);

// Batched form: out[i] = kernel(query, base + i * stride, dim) for i < count,
// bit for bit. `stride` is in floats. Several vectors are in flight at once
// so their dependency chains and memory loads overlap.
using ManyKernelFn = void (*)(const float* query, const float* base, size_t count, size_t stride,
                              size_t dim, float* out);

// Gathered form: out[i] = kernel(query, rows[i], dim) for i < count, bit for
// bit, with the vectors anywhere in memory.
using GatherKernelFn = void (*)(const float* query, const float* const* rows, size_t count,
                                size_t dim, float* out);

// Exact sum of a[i] * b[i] over two arrays of one-byte codes.
using IntDotFn = uint32_t (*)(const uint8_t* a, const uint8_t* b, size_t dim);

struct KernelBuild {
  const char* name;
  KernelFn l2_squared;
  KernelFn dot;
  ManyKernelFn l2_squared_many;
  ManyKernelFn dot_many;
  GatherKernelFn l2_squared_gather;
  GatherKernelFn dot_gather;
  IntDotFn int_dot;
};

// The portable build (scalar fused multiply-adds) first, then every other
// build the running processor supports.
std::span<const KernelBuild> supported_kernel_builds();

// The build every kernel call uses: the widest the processor runs.
const KernelBuild& selected_kernel_build();

namespace kernels {

// Operands shorter than one lane (4 floats) are summed in index order with
// separate multiply and add, starting from -0.0: an empty operand gives -0.0.
float l2_squared_scalar(const float* a, const float* b, size_t dim);
float dot_scalar(const float* a, const float* b, size_t dim);

float l2_squared_portable(const float* a, const float* b, size_t dim);
float dot_portable(const float* a, const float* b, size_t dim);
void l2_squared_many_portable(const float* query, const float* base, size_t count, size_t stride,
                              size_t dim, float* out);
void dot_many_portable(const float* query, const float* base, size_t count, size_t stride,
                       size_t dim, float* out);
void l2_squared_gather_portable(const float* query, const float* const* rows, size_t count,
                                size_t dim, float* out);
void dot_gather_portable(const float* query, const float* const* rows, size_t count, size_t dim,
                         float* out);
uint32_t int_dot_portable(const uint8_t* a, const uint8_t* b, size_t dim);

#if defined(__x86_64__)
float l2_squared_avx2(const float* a, const float* b, size_t dim);
float dot_avx2(const float* a, const float* b, size_t dim);
void l2_squared_many_avx2(const float* query, const float* base, size_t count, size_t stride,
                          size_t dim, float* out);
void dot_many_avx2(const float* query, const float* base, size_t count, size_t stride, size_t dim,
                   float* out);
void l2_squared_gather_avx2(const float* query, const float* const* rows, size_t count, size_t dim,
                            float* out);
void dot_gather_avx2(const float* query, const float* const* rows, size_t count, size_t dim,
                     float* out);
uint32_t int_dot_avx2(const uint8_t* a, const uint8_t* b, size_t dim);
float l2_squared_avx512(const float* a, const float* b, size_t dim);
float dot_avx512(const float* a, const float* b, size_t dim);
void l2_squared_many_avx512(const float* query, const float* base, size_t count, size_t stride,
                            size_t dim, float* out);
void dot_many_avx512(const float* query, const float* base, size_t count, size_t stride, size_t dim,
                     float* out);
void l2_squared_gather_avx512(const float* query, const float* const* rows, size_t count,
                              size_t dim, float* out);
void dot_gather_avx512(const float* query, const float* const* rows, size_t count, size_t dim,
                       float* out);
// Needs AVX-512BW and VNNI besides AVX-512F (int_dot_avx512.cc).
uint32_t int_dot_avx512_vnni(const uint8_t* a, const uint8_t* b, size_t dim);
#endif

#if defined(__aarch64__)
float l2_squared_neon(const float* a, const float* b, size_t dim);
float dot_neon(const float* a, const float* b, size_t dim);
void l2_squared_many_neon(const float* query, const float* base, size_t count, size_t stride,
                          size_t dim, float* out);
void dot_many_neon(const float* query, const float* base, size_t count, size_t stride, size_t dim,
                   float* out);
void l2_squared_gather_neon(const float* query, const float* const* rows, size_t count, size_t dim,
                            float* out);
void dot_gather_neon(const float* query, const float* const* rows, size_t count, size_t dim,
                     float* out);
uint32_t int_dot_neon(const uint8_t* a, const uint8_t* b, size_t dim);
float l2_squared_sve(const float* a, const float* b, size_t dim);
float dot_sve(const float* a, const float* b, size_t dim);
void l2_squared_many_sve(const float* query, const float* base, size_t count, size_t stride,
                         size_t dim, float* out);
void dot_many_sve(const float* query, const float* base, size_t count, size_t stride, size_t dim,
                  float* out);
void l2_squared_gather_sve(const float* query, const float* const* rows, size_t count, size_t dim,
                           float* out);
void dot_gather_sve(const float* query, const float* const* rows, size_t count, size_t dim,
                    float* out);
uint32_t int_dot_sve(const uint8_t* a, const uint8_t* b, size_t dim);
#endif

}  // namespace kernels
}  // namespace vellox
