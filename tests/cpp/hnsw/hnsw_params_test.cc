#include "vellox/hnsw/hnsw_params.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Golden values of the level generator from seed 42 at the default level
// multiplier: graphs built from a seed are the same on every machine and
// release, so these never change.
TEST(HNSWParamsTest, LevelGeneratorGivesTheSameLevelsFromASeed) {
  uint64_t state = 42;
  std::array<int, 8> first{};
  std::array<int, 8> histogram{};
  for (int i = 0; i < 4096; ++i) {
    const uint8_t level = random_level(state, 0.36067376f, 8);
    if (i < 8) first[i] = level;
    ++histogram.at(level);
  }
  EXPECT_EQ(first, (std::array<int, 8>{0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(histogram, (std::array<int, 8>{3852, 224, 20, 0, 0, 0, 0, 0}));
  EXPECT_EQ(state, 17623547675510911018ULL);

  // The state whose next step is 0 draws u = 0, and -ln 0 = inf: the top
  // level, not an overflow.
  uint64_t before_zero = 0x3F681078CD61D75BULL;
  EXPECT_EQ(random_level(before_zero, 0.36067376f, 8), 7);
  EXPECT_EQ(before_zero, 0u);
}

// The graph's errors as its callers see them.
TEST(HNSWErrorTest, FailedCallsReportTheirCause) {
  auto index = HNSWIndex::create(4, HNSWParams{}, Metric::L2);
  ASSERT_TRUE(index);
  const std::vector<float> short_vector(3, 1.0f);
  EXPECT_EQ(index->insert(short_vector).error().message(), "Dimension mismatch: expected 4, got 3");
  const std::vector<float> not_finite = {1.0f, NAN, 0.0f, 0.0f};
  EXPECT_EQ(index->insert(not_finite).error().message(),
            "Vector contains invalid values (NaN or Infinity)");
}

}  // namespace
}  // namespace vellox::hnsw
