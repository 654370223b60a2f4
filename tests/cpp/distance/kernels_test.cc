/*
 * Checks that every kernel build the CPU supports agrees bit for bit with the portable build on
 * random vectors. This covers single pairs, strided and gathered batches, and the dispatched entry
 * points, over lengths 0 to 70 plus four longer ones. reference_dot writes out the blocked
 * summation order, tying the dot product to one exact rounding sequence. Further tests cover the
 * exact integer dot product, the empty and zero-vector rules, and metric conversion and parsing.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/distance/kernel_builds.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"
#include "vellox/distance/metrics.h"

namespace vellox {
namespace {

// Every length from 0 to 70 leaves each possible remainder after the blocked main loops, including
// the empty case. The four longer lengths run the main loops many times.
std::vector<size_t> tested_lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {128, 384, 768, 1536}) lengths.push_back(n);
  return lengths;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = uniform(rng);
  return v;
}

// Comparing bit patterns makes -0.0 versus 0.0 and different NaNs count as mismatches, which plain
// float equality would hide.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The first build must be portable, since it is the reference for the rest. A single fixed-seed
// generator feeds all lengths, so the printed seed reproduces any failure.
TEST(Kernels, EveryBuildIsBitIdenticalToPortable) {
  const auto builds = supported_kernel_builds();
  ASSERT_STREQ(builds.front().name, "portable");
  const unsigned seed = 1234;
  std::mt19937 rng(seed);
  for (size_t n : tested_lengths()) {
    for (int trial = 0; trial < 20; ++trial) {
      const auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      const float l2_ref = builds.front().l2_squared(a.data(), b.data(), n);
      const float dot_ref = builds.front().dot(a.data(), b.data(), n);
      for (const auto& build : builds) {
        EXPECT_EQ(bits(build.l2_squared(a.data(), b.data(), n)), bits(l2_ref))
            << build.name << " l2 n=" << n << " seed=" << seed;
        EXPECT_EQ(bits(build.dot(a.data(), b.data(), n)), bits(dot_ref))
            << build.name << " dot n=" << n << " seed=" << seed;
      }
    }
  }
}

// Each batched result must equal the portable single-pair kernel on that
// vector, in the strided and the gathered form. The base vectors sit
// `stride` floats apart with the gap filled by NaN, so a kernel that reads
// past `dim` shows up as a wrong result; the gathered form gets them in
// reverse order, each pointer as its own row.
TEST(Kernels, BatchedKernelsMatchPortableSinglePair) {
  const auto builds = supported_kernel_builds();
  std::mt19937 rng(4321);
  for (size_t n : tested_lengths()) {
    // Five NaN floats separate neighbouring vectors and one more follows the last, so any read
    // past dim turns a result into NaN.
    const size_t stride = n + 5;
    for (size_t count : {0, 1, 3, 7, 64}) {
      const auto query = random_vector(rng, n);
      std::vector<float> base(count * stride + 1, std::nanf(""));
      for (size_t i = 0; i < count; ++i) {
        const auto v = random_vector(rng, n);
        std::copy(v.begin(), v.end(), base.begin() + static_cast<std::ptrdiff_t>(i * stride));
      }
      std::vector<uint32_t> l2_ref(count), dot_ref(count);
      for (size_t i = 0; i < count; ++i) {
        l2_ref[i] = bits(kernels::l2_squared_portable(query.data(), &base[i * stride], n));
        dot_ref[i] = bits(kernels::dot_portable(query.data(), &base[i * stride], n));
      }
      std::vector<const float*> reversed(count);
      // Pointers are listed last vector first; gathered output slot count - 1 - i therefore
      // belongs to base vector i, as checked below.
      for (size_t i = 0; i < count; ++i) reversed[i] = &base[(count - 1 - i) * stride];
      struct Batched {
        const char* kernel;
        ManyKernelFn strided;
        GatherKernelFn gathered;
        const std::vector<uint32_t>& expected;
      };
      for (const auto& build : builds) {
        for (const Batched& b :
             {Batched{"l2", build.l2_squared_many, build.l2_squared_gather, l2_ref},
              Batched{"dot", build.dot_many, build.dot_gather, dot_ref}}) {
          // One slot past the end guards against writes beyond `count`.
          std::vector<float> out(count + 1, 7.0f);
          std::vector<float> gathered(count + 1, 7.0f);
          b.strided(query.data(), base.data(), count, stride, n, out.data());
          b.gathered(query.data(), reversed.data(), count, n, gathered.data());
          for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(bits(out[i]), b.expected[i])
                << build.name << " " << b.kernel << " n=" << n << " count=" << count << " i=" << i;
            ASSERT_EQ(bits(gathered[count - 1 - i]), b.expected[i])
                << build.name << " gathered " << b.kernel << " n=" << n << " count=" << count
                << " i=" << i;
          }
          ASSERT_EQ(out[count], 7.0f) << build.name << " " << b.kernel << " wrote past count";
          ASSERT_EQ(gathered[count], 7.0f) << build.name << " " << b.kernel << " wrote past count";
        }
      }
    }
  }
}

// The dispatched functions choose a build at run time, and each must still equal the portable
// result. norm_squared must equal a self dot product, and the _many forms with count 1 and stride
// n must equal the single-pair result.
TEST(Kernels, DispatchedKernelsMatchPortable) {
  std::mt19937 rng(7);
  for (size_t n : tested_lengths()) {
    const auto a = random_vector(rng, n);
    const auto b = random_vector(rng, n);
    EXPECT_EQ(bits(l2_distance_squared(a.data(), b.data(), n)),
              bits(kernels::l2_squared_portable(a.data(), b.data(), n)));
    EXPECT_EQ(bits(dot_product(a.data(), b.data(), n)),
              bits(kernels::dot_portable(a.data(), b.data(), n)));
    EXPECT_EQ(bits(norm_squared(a.data(), n)), bits(kernels::dot_portable(a.data(), a.data(), n)));
    float l2_many = 0.0f;
    float dot_many = 0.0f;
    l2_distance_squared_many(a.data(), b.data(), 1, n, n, &l2_many);
    dot_product_many(a.data(), b.data(), 1, n, n, &dot_many);
    EXPECT_EQ(bits(l2_many), bits(kernels::l2_squared_portable(a.data(), b.data(), n)));
    EXPECT_EQ(bits(dot_many), bits(kernels::dot_portable(a.data(), b.data(), n)));
  }
}

// Sum written out in the blocked order, with doubles avoided on purpose.
float reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
  // Below four elements the sum is a left-to-right chain started from -0.0, so n = 0 gives -0.0.
  // Otherwise the n / 4 groups of four feed a 4x4 grid of fused multiply-adds, four groups per
  // pass, and leftover groups go to row 0. Rows are folded per lane, lanes are summed left to
  // right, and the last n % 4 elements are added by fma. For n = 17 that is one grid pass, then
  // element 16.
  const size_t n = a.size();
  if (n < 4) {
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
  }
  float acc[4][4] = {};
  const size_t lanes = n / 4;
  size_t c = 0;
  for (; c + 4 <= lanes; c += 4)
    for (size_t j = 0; j < 4; ++j)
      for (size_t l = 0; l < 4; ++l)
        acc[j][l] = std::fma(a[(c + j) * 4 + l], b[(c + j) * 4 + l], acc[j][l]);
  for (; c < lanes; ++c)
    for (size_t l = 0; l < 4; ++l) acc[0][l] = std::fma(a[c * 4 + l], b[c * 4 + l], acc[0][l]);
  float t[4];
  for (size_t l = 0; l < 4; ++l) t[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  float s = ((t[0] + t[1]) + t[2]) + t[3];
  for (size_t i = lanes * 4; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

// The integer kernel is exact, so every build must give the plain sum; the
// lengths cover each step width (64, 16, 1) and their mixes, and codes of
// 255 the largest products.
TEST(Kernels, IntegerDotOfEveryBuildIsExact) {
  // Trial t < 300 uses length t + 1, so every length from 1 to 300 runs once, then 100 random
  // lengths follow. Every seventh trial fills both vectors with 255. The expected sum is
  // accumulated in 64 bits, so it cannot wrap.
  const auto builds = supported_kernel_builds();
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> code(0, 255);
  std::uniform_int_distribution<size_t> length(1, 300);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = trial < 300 ? static_cast<size_t>(trial + 1) : length(rng);
    std::vector<uint8_t> a(n), b(n);
    const bool saturated = trial % 7 == 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = saturated ? 255 : static_cast<uint8_t>(code(rng));
      b[i] = saturated ? 255 : static_cast<uint8_t>(code(rng));
    }
    uint64_t expected = 0;
    for (size_t i = 0; i < n; ++i) expected += uint64_t{a[i]} * b[i];
    for (const auto& build : builds) {
      EXPECT_EQ(build.int_dot(a.data(), b.data(), n), expected) << build.name << " n=" << n;
    }
    EXPECT_EQ(int_dot_product(a.data(), b.data(), n), expected) << "dispatched n=" << n;
  }
  // The longest vector a quantized graph holds still fits 32 bits.
  const std::vector<uint8_t> full(65535, 255);
  // 255 * 255 * 65535 = 4,261,413,375, which is just under 2^32 = 4,294,967,296.
  for (const auto& build : builds) {
    EXPECT_EQ(build.int_dot(full.data(), full.data(), full.size()), 255u * 255u * 65535u)
        << build.name;
  }
}

// The lengths reach every branch of reference_dot. 1 to 3 use the short chain, and 4 is a single
// leftover group. 15 has three leftover groups plus a tail of three, and 16 is one grid pass. 17
// adds a one-element tail, and 33 makes two grid passes followed by element 32.
TEST(Kernels, DotFollowsTheBlockedRoundingOrder) {
  std::mt19937 rng(99);
  for (size_t n : {1, 2, 3, 4, 15, 16, 17, 33}) {
    const auto a = random_vector(rng, n);
    const auto b = random_vector(rng, n);
    EXPECT_EQ(bits(dot_product(a.data(), b.data(), n)), bits(reference_dot(a, b))) << n;
  }
}

// With n = 0 both kernels return -0.0, the value their sums start from. A zero vector on either
// side makes cosine distance NaN, whether norms are computed or one is passed in precomputed, and
// that NaN has a clear sign bit.
TEST(Kernels, ScalarFallbackRules) {
  const float empty[1] = {0.0f};
  EXPECT_EQ(bits(l2_distance_squared(empty, empty, 0)), bits(-0.0f));
  EXPECT_EQ(bits(dot_product(empty, empty, 0)), bits(-0.0f));

  const std::vector<float> zero(8, 0.0f);
  const std::vector<float> one(8, 1.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(zero.data(), one.data(), 8)));
  EXPECT_TRUE(std::isnan(cosine_distance(one.data(), zero.data(), 8)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(one.data(), zero.data(), 8, 1.0f)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(zero.data(), one.data(), 8, 0.0f)));
  EXPECT_FALSE(std::signbit(cosine_distance(zero.data(), one.data(), 8)));
}

// L2's report takes the square root of the ranked value, so 9 reports 3, and a negative estimate
// reports 0. score turns distance into a larger-is-better value: 1 / (1 + 3) = 0.25 for L2, 1 -
// 0.25 for cosine, and the negated value for inner product. metric_from_byte maps an unknown byte
// such as 7 to L2, and parse_metric ignores case and accepts the listed aliases.
TEST(Kernels, CosineAndMetricConversions) {
  const std::vector<float> v{1, 2, 3, 4, 5};
  const std::vector<float> neg{-1, -2, -3, -4, -5};
  EXPECT_NEAR(cosine_distance(v.data(), v.data(), 5), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(v.data(), neg.data(), 5), 2.0f, 1e-6f);
  // Ranked, reported and scored: a quantized estimate below zero reports 0.
  EXPECT_EQ(metrics::L2::report(9.0f), 3.0f);
  EXPECT_EQ(metrics::L2::report(-0.5f), 0.0f);
  EXPECT_EQ(metrics::L2::score(3.0f), 0.25);
  EXPECT_EQ(metrics::Cosine::report(0.25f), 0.25f);
  EXPECT_EQ(metrics::Cosine::score(0.25f), 0.75);
  EXPECT_EQ(metrics::InnerProduct::score(-2.5f), 2.5);
  EXPECT_EQ(metric_from_byte(1), Metric::Cosine);
  EXPECT_EQ(metric_from_byte(2), Metric::InnerProduct);
  EXPECT_EQ(metric_from_byte(7), Metric::L2);
  EXPECT_EQ(*parse_metric("EUCLIDEAN"), Metric::L2);
  EXPECT_EQ(*parse_metric("Cos"), Metric::Cosine);
  EXPECT_EQ(*parse_metric("inner_product"), Metric::InnerProduct);
  EXPECT_EQ(
      parse_metric("manhattan").error().message(),
      "Unknown metric: 'manhattan'. Valid: l2, euclidean, cosine, cos, dot, ip, inner_product");
}

}  // namespace
}  // namespace vellox
