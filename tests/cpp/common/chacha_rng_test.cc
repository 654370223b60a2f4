#include "vellox/common/chacha_rng.h"

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "vellox/common/standard_normal.h"

namespace vellox {
namespace {

// Values computed independently by tools/fde_reference.py pins.
#include "multivec/fde_pins.inc"

// The block function against the published 20-round test vector (RFC 7539,
// section 2.3.2): the same rounds, ten pairs instead of six.
TEST(ChaChaBlockTest, MatchesThePublishedTwentyRoundVector) {
  const std::array<uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                          0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                          0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                          0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                         0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                         0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                         0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(input, 10), want);
}

TEST(ChaChaRngTest, SeedExpandsToTheReferenceKey) {
  const std::array<uint32_t, 8> key = ChaChaRng::expand_seed(42);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), std::begin(kSeed42Key), std::end(kSeed42Key)));
}

// Ten draws cross from the first block into the second.
TEST(ChaChaRngTest, StreamMatchesTheReferenceAcrossABlock) {
  ChaChaRng rng(42);
  for (const uint64_t want : kSeed42Draws) EXPECT_EQ(rng.next_u64(), want);
}

TEST(StandardNormalTest, FirstValuesMatchTheReference) {
  ChaChaRng rng(42);
  for (const double want : kSeed42Normals) EXPECT_EQ(standard_normal(rng), want);
}

// A long run takes every path of the method (rectangles, wedges, the tail);
// one digest of the narrowed values pins them all.
TEST(StandardNormalTest, LongRunMatchesTheReferenceDigest) {
  ChaChaRng rng(7);
  uint64_t digest = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < kSeed7NormalCount; ++i) {
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(standard_normal(rng)));
    for (int byte = 0; byte < 4; ++byte) {
      digest = (digest ^ ((bits >> (8 * byte)) & 0xff)) * 0x100000001b3ull;
    }
  }
  EXPECT_EQ(digest, kSeed7NormalDigest);
}

}  // namespace
}  // namespace vellox
