// Runs on a 64-bit Arm processor or under emulation (`make test-arm`): every
// kernel build the processor supports, single-pair, batched and gathered, must match
// the portable build bit for bit.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "vellox/distance/kernel_builds.h"

namespace {

// Compares raw bit patterns, so +0 against -0 or two different NaNs count as mismatches, where ==
// would not.
bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

int main() {
  const auto builds = vellox::supported_kernel_builds();
  // The first build returned is taken as the portable reference for every comparison.
  const auto& portable = builds.front();
  constexpr size_t kVectors = 7;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  size_t checks = 0;
  size_t mismatches = 0;
  // Dimensions run 0 to 70 one by one, then double: 140, 280, 560 and 1120; the next step, 2240,
  // passes 1536 and ends the loop.
  for (size_t dim = 0; dim <= 1536; dim = dim < 70 ? dim + 1 : dim * 2) {
    std::vector<float> query(dim);
    std::vector<float> base(kVectors * dim);
    for (float& x : query) x = uniform(rng);
    for (float& x : base) x = uniform(rng);
    for (const auto& build : builds) {
      std::vector<float> l2(kVectors);
      std::vector<float> dot(kVectors);
      std::vector<float> l2_gathered(kVectors);
      std::vector<float> dot_gathered(kVectors);
      std::vector<const float*> rows(kVectors);
      for (size_t i = 0; i < kVectors; ++i) rows[i] = base.data() + i * dim;
      // The stride passed is dim, so the seven rows of base are packed end to end, the same rows
      // that `rows` points into for the gathered calls.
      build.l2_squared_many(query.data(), base.data(), kVectors, dim, dim, l2.data());
      build.dot_many(query.data(), base.data(), kVectors, dim, dim, dot.data());
      build.l2_squared_gather(query.data(), rows.data(), kVectors, dim, l2_gathered.data());
      build.dot_gather(query.data(), rows.data(), kVectors, dim, dot_gathered.data());
      for (size_t i = 0; i < kVectors; ++i) {
        const float* v = base.data() + i * dim;
        const float l2_ref = portable.l2_squared(query.data(), v, dim);
        const float dot_ref = portable.dot(query.data(), v, dim);
        // Six results per vector per build: single-pair, batched and gathered, each for L2 and
        // dot.
        checks += 6;
        mismatches += !same_bits(build.l2_squared(query.data(), v, dim), l2_ref);
        mismatches += !same_bits(build.dot(query.data(), v, dim), dot_ref);
        mismatches += !same_bits(l2[i], l2_ref);
        mismatches += !same_bits(dot[i], dot_ref);
        mismatches += !same_bits(l2_gathered[i], l2_ref);
        mismatches += !same_bits(dot_gathered[i], dot_ref);
      }
    }
  }
  // The integer dot product of codes is exact: every build gives the plain sum.
  std::uniform_int_distribution<int> code(0, 255);
  // Each product is at most 255 × 255 = 65025, so even at 300 dimensions the sum stays below 19.6
  // million and fits in uint32_t.
  for (size_t dim = 1; dim <= 300; ++dim) {
    std::vector<uint8_t> a(dim), b(dim);
    uint32_t expected = 0;
    for (size_t i = 0; i < dim; ++i) {
      a[i] = static_cast<uint8_t>(code(rng));
      b[i] = static_cast<uint8_t>(code(rng));
      expected += static_cast<uint32_t>(a[i]) * b[i];
    }
    for (const auto& build : builds) {
      ++checks;
      mismatches += build.int_dot(a.data(), b.data(), dim) != expected;
    }
  }
  for (const auto& build : builds) std::printf("build %s\n", build.name);
  std::printf("%zu checks, %zu mismatches\n", checks, mismatches);
  // The exit status is nonzero if any build differed from the portable results.
  return mismatches == 0 ? 0 : 1;
}
