/*
 * Tests the checks that turn caller token rows into a stored document or a flat query.
 * prepare_document takes an encoder, a storage and row spans. It either fails with an error kind
 * and an exact message, or returns the kept tokens and their FDE. checked_query_tokens checks each
 * query row against a dimension and then flattens the rows. The cases fix which failure is
 * reported and which token index its message names.
 */
#include "vellox/multivec/token_input.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/multivec/token_pooling.h"

namespace vellox {
namespace {

// Rows for the functions under test, over vectors the test owns.
std::vector<std::span<const float>> rows_of(const std::vector<std::vector<float>>& tokens) {
  // Each inner vector becomes a span over its own storage, so the rows are valid only while tokens
  // lives; every caller here keeps tokens alive through the call.
  return {tokens.begin(), tokens.end()};
}

// The result of create is dereferenced without a check, so every config passed here must be one
// that create accepts.
MuveraEncoder encoder_with(MultiVectorConfig config) { return *MuveraEncoder::create(4, config); }

TEST(PrepareDocumentTest, RefusesUnusableTokensNamingTheFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::vector<float>> tokens;
    std::string message;
    ErrorKind kind;
  };
  // Each case names the first failing token. In the second case token 1 (dimension 3) is reported,
  // not token 2 (dimension 1). The NaN case has two valid tokens before the bad one, and negative
  // infinity at index 0 is refused as well.
  const Case cases[] = {
      {{}, "Cannot store empty token set", ErrorKind::InvalidArgument},
      {{{1, 2, 3, 4}, {1, 2, 3}, {1}},
       "Token 1 has dimension 3 but expected 4",
       ErrorKind::Dimension},
      {{{1, 2, 3, 4}, {1, 2, 3, 4}, {1, nan, 3, 4}},
       "Token 2 contains invalid values (NaN or Infinity)",
       ErrorKind::InvalidArgument},
      {{{-inf, 2, 3, 4}},
       "Token 0 contains invalid values (NaN or Infinity)",
       ErrorKind::InvalidArgument},
  };
  const MuveraEncoder encoder = encoder_with({.d_proj = 2});
  const MultiVecStorage storage(4);
  for (const Case& c : cases) {
    const auto prepared = prepare_document(encoder, storage, rows_of(c.tokens));
    // Stops the case before error() is read on a result that holds a value.
    ASSERT_FALSE(prepared) << c.message;
    EXPECT_EQ(prepared.error().message(), c.message);
    EXPECT_EQ(prepared.error().kind(), c.kind);
  }
}

TEST(PrepareDocumentTest, PoolsThenChecksTheKeptCountAndEncodesWhatIsKept) {
  // Two pairs of duplicates and one lone token, so pooling at factor 2 leaves three rows.
  const std::vector<std::vector<float>> tokens = {
      {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const MultiVecStorage storage(4);
  const MuveraEncoder pooling = encoder_with({.d_proj = 2, .pool_factor = 2});
  const auto prepared = prepare_document(pooling, storage, rows_of(tokens));
  ASSERT_TRUE(prepared) << prepared.error().text();
  std::vector<float> flat;
  // pool_tokens takes one flat buffer with its dimension, so the rows are concatenated in order to
  // build the expected value without going through prepare_document.
  for (const auto& t : tokens) flat.insert(flat.end(), t.begin(), t.end());
  EXPECT_EQ(prepared->tokens, pool_tokens({flat, 4}, 2));
  EXPECT_EQ(prepared->tokens.size(), 3u * 4);
  // The FDE must encode the pooled tokens, not the original five.
  EXPECT_EQ(prepared->fde, pooling.encode_document({prepared->tokens, 4}));

  // Five tokens pass max_tokens 3 once pooled to three, not otherwise.
  const auto within = prepare_document(
      encoder_with({.d_proj = 2, .pool_factor = 2, .max_tokens = 3}), storage, rows_of(tokens));
  EXPECT_TRUE(within);
  // Without pooling all five tokens are counted, and 5 exceeds 3, so the count check runs after
  // pooling.
  const auto over =
      prepare_document(encoder_with({.d_proj = 2, .max_tokens = 3}), storage, rows_of(tokens));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Token count 5 exceeds max_tokens 3");
}

TEST(PrepareDocumentTest, RefusesWhatTheStorageCannotTake) {
  // 65536 identical valid rows and no pooling, so only the token count itself can cause the
  // refusal.
  const std::vector<std::vector<float>> tokens(65536, std::vector<float>{1, 2, 3, 4});
  const MultiVecStorage storage(4);
  const auto prepared = prepare_document(encoder_with({.d_proj = 2}), storage, rows_of(tokens));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "Token count overflow (>65K tokens per doc)");
}

TEST(QueryTokensTest, ChecksEachTokenAndFlattens) {
  struct Case {
    std::vector<std::vector<float>> tokens;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Cannot search with empty query tokens"},
      {{{1, 2, 3, 4, 5, 6, 7}}, "Query token 0 has dimension 7 but expected 8"},
      {{{1, 2, 3, 4, 5, 6, 7, 8}, {std::numeric_limits<float>::quiet_NaN(), 2, 3, 4, 5, 6, 7, 8}},
       "Query token 1 contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    // Rows are checked against dimension 8, and as with documents the message names the first bad
    // index.
    const auto checked = checked_query_tokens(rows_of(c.tokens), 8);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
  const std::vector<std::vector<float>> two = {{1, 2}, {3, 4}};
  // A valid query flattens row by row: two 2-d rows become one buffer of four floats in input
  // order.
  EXPECT_EQ(*checked_query_tokens(rows_of(two), 2), (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vellox
