#include "vellox/hnsw/hnsw_params.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>
#include "vellox/hnsw/hnsw_index.h"

namespace vellox::hnsw {
namespace {

TEST(HNSWParamsTest, ValidateNamesTheFirstBrokenRule) {
  struct Case {
    HNSWParams params;
    std::string message;  // empty: valid
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{16, 100, 0.36f, 42, 8}, ""},
      {{0, 0, 0.0f, 42, 0}, "M must be greater than 0"},
      {{16, 8, 0.36f, 42, 8}, "ef_construction must be >= M"},
      {{16, 100, 0.0f, 42, 8}, "ml must be greater than 0"},
      {{16, 100, nan, 42, 8}, "ml must be greater than 0"},
      {{16, 100, 0.36f, 42, 0}, "max_level must be greater than 0"},
      {{kMaxM, kMaxM, 0.36f, 42, 8}, ""},
      {{kMaxM + 1, kMaxM + 1, 0.36f, 42, 8}, "M is too large: 32768 (max: 32767)"},
      {{uint64_t{1} << 62, uint64_t{1} << 62, 0.36f, 42, 8},
       "M is too large: 4611686018427387904 (max: 32767)"},
  };
  for (const Case& c : cases) {
    const auto result = c.params.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// An M that would overflow the 16-bit level-0 count or the record offsets
// must be refused up front, never reach node storage.
TEST(HNSWParamsTest, OversizedGraphsAreRefusedWithInvalidParams) {
  HNSWParams huge_m{40000, 40000, 0.36f, 42, 8};
  auto index = HNSWIndex::create(8, huge_m, Metric::L2);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(index.error().message(), "Invalid parameters: M is too large: 40000 (max: 32767)");

  auto huge_dim = HNSWIndex::create(size_t{1} << 40, HNSWParams{}, Metric::L2);
  ASSERT_FALSE(huge_dim.has_value());
  EXPECT_EQ(huge_dim.error().kind(), ErrorKind::InvalidArgument);

  auto sq8_cosine = HNSWIndex::create(8, HNSWParams{}, Metric::Cosine, true);
  ASSERT_FALSE(sq8_cosine.has_value());
  EXPECT_EQ(sq8_cosine.error().message(),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");

  const std::vector<float> v(8, 1.0f);
  std::vector<std::span<const float>> batch(3, std::span<const float>(v));
  auto built = HNSWIndex::build_parallel(8, huge_m, Metric::L2, false, batch);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::InvalidArgument);
}

TEST(HNSWParamsTest, LevelGeneratorIsTheSeededStep) {
  uint64_t state = 42;
  std::vector<uint8_t> levels;
  for (int i = 0; i < 4096; ++i) levels.push_back(random_level(state, 0.36067376f, 8));
  uint64_t expected_state = 42;
  for (int i = 0; i < 4096; ++i) expected_state = expected_state * 6364136223846793005ULL + 1;
  EXPECT_EQ(state, expected_state);

  // About one node in 16 reaches level 1 or higher, one in 256 level 2.
  const auto above0 = std::count_if(levels.begin(), levels.end(), [](uint8_t l) { return l > 0; });
  EXPECT_GT(above0, 4096 / 16 / 2);
  EXPECT_LT(above0, 4096 / 16 * 2);
  for (const uint8_t level : levels) EXPECT_LT(level, 8);

  // A state whose next step is 0 gives u = 0, -ln 0 = inf: the top level.
  const uint64_t multiplier = 6364136223846793005ULL;
  uint64_t inverse = multiplier;  // Newton iteration for the inverse mod 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - multiplier * inverse;
  uint64_t before_zero = (0 - 1ULL) * inverse;
  EXPECT_EQ(random_level(before_zero, 0.36067376f, 8), 7);
  EXPECT_EQ(before_zero, 0u);
}

TEST(HNSWErrorTest, MessagesAreStable) {
  EXPECT_EQ(graph_error::dimension_mismatch(4, 3).message(),
            "Dimension mismatch: expected 4, got 3");
  EXPECT_EQ(graph_error::invalid_search_params(0, 5).message(),
            "Invalid search parameters: k=0, ef=5. Requirements: k > 0, ef >= k");
  EXPECT_EQ(graph_error::invalid_vector().message(),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(graph_error::storage("x").message(), "Storage error: x");
  EXPECT_EQ(graph_error::internal("y").message(),
            "Internal error: y. This is a bug, please report it.");
  EXPECT_EQ(graph_error::empty_index().message(), "Index is empty (no entry point)");
  const Error converted = graph_error::vector_not_found(7);
  EXPECT_EQ(converted.message(), "Vector not found: id 7");
}

}  // namespace
}  // namespace vellox::hnsw
