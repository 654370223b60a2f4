/*
 * Tests the multi-vector encoder, which turns a token matrix into one fixed-length vector.
 * Creation refuses configurations with no tokens dimension, no repetitions, a bad projection size,
 * or an encoded size over the limit. Fixed inputs must match precomputed reference encodings bit
 * for bit. Queries sum the tokens per bucket and documents average them, and the result depends on
 * the seed. The bucket rule is the Gray code of the hyperplane sign bits, checked case by case.
 */
#include "vellox/multivec/muvera_encoder.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellox {
namespace {

// Values computed independently by tools/fde_reference.py pins.
#include "multivec/fde_pins.inc"

// The reference's fixture: token i, value j is ((i * step + j * 3) % 11 - 5) / 4.
std::vector<float> fixture_tokens(size_t count, size_t dim, size_t step) {
  // Pure integer arithmetic before the one division by 4, so the same fixture can be built outside
  // C++ without rounding differences.
  std::vector<float> tokens;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < dim; ++j) {
      tokens.push_back(static_cast<float>(static_cast<int>((i * step + j * 3) % 11) - 5) / 4.0f);
    }
  }
  return tokens;
}

// Comparing bit patterns rather than floats also tells -0.0 from 0.0 and catches any NaN.
std::vector<uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
  return bits;
}

MuveraEncoder make_encoder(size_t token_dim, const MultiVectorConfig& config) {
  // Used only with valid configurations; a failed creation is reported through the test.
  auto encoder = MuveraEncoder::create(token_dim, config);
  EXPECT_TRUE(encoder) << encoder.error().text();
  return std::move(*encoder);
}

// Whole encodings, bit for bit: projection, hyperplanes, buckets, sums and
// means, with the kernel's rounding (dimensions 6 and 5 take its blocked
// path, dimension 3 its short one).
TEST(MuveraEncoderTest, EncodingsMatchTheReference) {
  const std::vector<float> document = fixture_tokens(5, 6, 7);
  // Projection to 5 values from 6, with seed 7, against the pinned document encoding.
  MultiVectorConfig projected{.repetitions = 3, .partition_bits = 2, .d_proj = 5, .seed = 7};
  EXPECT_EQ(bits_of(make_encoder(6, projected).encode_document({document, 6})),
            std::vector<uint32_t>(std::begin(kProjectedDocument), std::end(kProjectedDocument)));

  const std::vector<float> query = fixture_tokens(4, 3, 5);
  MultiVectorConfig unprojected{
      .repetitions = 2, .partition_bits = 2, .d_proj = std::nullopt, .seed = 11};
  EXPECT_EQ(bits_of(make_encoder(3, unprojected).encode_query({query, 3})),
            std::vector<uint32_t>(std::begin(kUnprojectedQuery), std::end(kUnprojectedQuery)));
}

TEST(MuveraEncoderTest, RefusesConfigurationsWithoutAUsableEncoding) {
  struct Case {
    size_t token_dim;
    MultiVectorConfig config;
    std::string message;
  };
  // 1 repetition × 2^17 buckets × 16 values is 2097152, over the 1048576 limit. With
  // partition_bits 200 the bucket count cannot even be formed, yet the same message is given with
  // the default 8 repetitions.
  const Case cases[] = {
      {0, {}, "Token dimension must be at least 1"},
      {16,
       {.repetitions = 0},
       "repetitions must be at least 1: an encoding without repetitions is empty"},
      {16, {.d_proj = 0}, "d_proj must be at least 1, or None for no projection"},
      {16, {.d_proj = 32}, "d_proj (32) cannot exceed token_dim (16)"},
      {16,
       {.repetitions = 1, .partition_bits = 17},
       "Encoded dimension of 1 repetitions x 2^17 buckets x 16 values exceeds maximum 1048576"},
      {16,
       {.partition_bits = 200},
       "Encoded dimension of 8 repetitions x 2^200 buckets x 16 values exceeds maximum 1048576"},
  };
  // Every refusal is an invalid argument, not corruption or an internal error.
  for (const Case& c : cases) {
    const auto encoder = MuveraEncoder::create(c.token_dim, c.config);
    ASSERT_FALSE(encoder) << c.message;
    EXPECT_EQ(encoder.error().message(), c.message);
    EXPECT_EQ(encoder.error().kind(), ErrorKind::InvalidArgument);
  }
  // The largest encoding a record can hold is still accepted.
  EXPECT_TRUE(MuveraEncoder::create(16, {.repetitions = 1, .partition_bits = 16}));
}

TEST(MuveraEncoderTest, EncodedDimension) {
  // With the default 8 repetitions, 16384 / 8 / 128 gives 16 buckets without projection, and 2048
  // = 8 × 16 × 16 means the default projection keeps 16 values; so the dimension does not grow
  // with the token dimension.
  EXPECT_EQ(MultiVectorConfig{}.encoded_dimension(128), 2048u);
  EXPECT_EQ(MultiVectorConfig{}.encoded_dimension(4096), 2048u);
  EXPECT_EQ(MultiVectorConfig{.d_proj = std::nullopt}.encoded_dimension(128), 16384u);
  // 2^70 buckets saturate to the largest 64-bit value instead of wrapping, while zero repetitions
  // give 0 even with that many buckets.
  EXPECT_EQ(MultiVectorConfig{.partition_bits = 70}.encoded_dimension(128), UINT64_MAX);
  const MultiVectorConfig no_repetitions{.repetitions = 0, .partition_bits = 70};
  EXPECT_EQ(no_repetitions.encoded_dimension(128), 0u);
  EXPECT_EQ(make_encoder(128, {}).fde_dimension(), 2048u);
}

TEST(MuveraEncoderTest, NoTokensEncodeToZeros) {
  const MuveraEncoder encoder = make_encoder(32, {});
  // Empty token lists give all-zero vectors of full length, for documents as well as queries.
  EXPECT_EQ(encoder.encode_query({{}, 32}), std::vector<float>(2048, 0.0f));
  EXPECT_EQ(encoder.encode_document({{}, 32}), std::vector<float>(2048, 0.0f));
}

TEST(MuveraEncoderTest, OneTokenEncodesAlikeAsQueryAndDocument) {
  const MuveraEncoder encoder = make_encoder(32, {});
  const std::vector<float> token = fixture_tokens(1, 32, 1);
  // With a single token the sum and the mean are the same vector.
  EXPECT_EQ(encoder.encode_query({token, 32}), encoder.encode_document({token, 32}));
}

// With no hyperplanes every token shares bucket 0: each repetition's block
// is the tokens' sum (query) or mean (document).
TEST(MuveraEncoderTest, SingleBucketHoldsTheSumOrTheMean) {
  const MuveraEncoder encoder =
      make_encoder(2, {.repetitions = 2, .partition_bits = 0, .d_proj = std::nullopt});
  const std::vector<float> tokens = {1.0f, 2.0f, 4.0f, -8.0f};
  // Tokens (1, 2) and (4, -8) share bucket 0: the query sum is (5, -6) and the document mean is
  // (2.5, -3), repeated once per repetition.
  EXPECT_EQ(encoder.encode_query({tokens, 2}), (std::vector<float>{5, -6, 5, -6}));
  EXPECT_EQ(encoder.encode_document({tokens, 2}), (std::vector<float>{2.5, -3, 2.5, -3}));
}

TEST(MuveraEncoderTest, SameConfigurationSameEncodingOtherSeedAnother) {
  const std::vector<float> tokens = fixture_tokens(6, 24, 5);
  const std::vector<float> first = make_encoder(24, {}).encode_document({tokens, 24});
  EXPECT_EQ(make_encoder(24, {}).encode_document({tokens, 24}), first);
  // Two encoders made alike encode alike; a different seed must change the encoding.
  EXPECT_NE(make_encoder(24, {.seed = 43}).encode_document({tokens, 24}), first);
}

TEST(SimhashTest, GrayCodeOfTheSignBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> products;
    uint32_t bucket;
  };
  // Each product above 0 sets one bit, the first product being the highest, and the bucket is that
  // number x XOR x >> 1. For instance, 0b10 gives 0b11 and 0b101 gives 0b111.
  const Case cases[] = {
      {{}, 0},                      // no hyperplanes: bucket 0
      {{1.0f}, 1},                  // x = 1
      {{0.5f, -2.0f}, 3},           // x = 0b10, first product the high bit
      {{-1.0f, 0.5f}, 1},           // x = 0b01
      {{3.0f, 3.0f}, 2},            // x = 0b11
      {{0.0f, -0.0f, nan}, 0},      // zero and NaN are not above 0
      {{1.0f, 0.0f, 1.0f}, 0b111},  // x = 0b101
  };
  for (const Case& c : cases) EXPECT_EQ(simhash_gray_code(c.products), c.bucket);
}

}  // namespace
}  // namespace vellox
