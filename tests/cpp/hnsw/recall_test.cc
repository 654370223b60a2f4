// Recall of graph search against exact search on clustered data, for every
// metric and for both ways of building a graph.
#include <vector>

#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "vellox/hnsw/hnsw_index.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::recall_at_k;
using test_util::rows;

constexpr size_t kCount = 20000;
constexpr size_t kDim = 64;
constexpr size_t kClusters = 50;
constexpr size_t kQueries = 100;

const std::vector<float>& dataset() {
  static const auto data = clustered_vectors(kCount, kDim, kClusters, 1234);
  return data;
}
const std::vector<float>& queries() {
  // Same centres (same seed), fresh points: the first kQueries rows of a
  // longer draw would repeat the data, so take rows past its end.
  static const auto all = clustered_vectors(kCount + kQueries, kDim, kClusters, 1234);
  static const std::vector<float> tail(all.end() - kQueries * kDim, all.end());
  return tail;
}

struct RecallCase {
  Metric metric;
  bool parallel;
};

class RecallTest : public ::testing::TestWithParam<RecallCase> {};

TEST_P(RecallTest, RecallAt10IsAtLeast95PercentAtEf100) {
  const RecallCase c = GetParam();
  const HNSWParams params{16, 100, 0.36067376f, 42, 8};
  Result<HNSWIndex> index = [&]() -> Result<HNSWIndex> {
    if (c.parallel) {
      const auto vectors = rows(dataset(), kDim);
      return HNSWIndex::build_parallel(kDim, params, c.metric, false, vectors);
    }
    auto built = HNSWIndex::create(kDim, params, c.metric);
    for (size_t i = 0; i < kCount; ++i) {
      const auto id = built->insert({dataset().data() + i * kDim, kDim});
      if (!id) return fail(id.error());
    }
    return built;
  }();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_EQ(index->len(), kCount);
  const double recall = recall_at_k(*index, dataset(), queries(), kDim, 10, 100);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, 0.95) << metric_name(c.metric) << (c.parallel ? " parallel" : " sequential");
}

std::string case_name(const ::testing::TestParamInfo<RecallCase>& info) {
  return std::string(metric_name(info.param.metric)) +
         (info.param.parallel ? "Parallel" : "Sequential");
}

INSTANTIATE_TEST_SUITE_P(
    AllMetrics, RecallTest,
    ::testing::Values(RecallCase{Metric::L2, false}, RecallCase{Metric::Cosine, false},
                      RecallCase{Metric::InnerProduct, false}, RecallCase{Metric::L2, true},
                      RecallCase{Metric::Cosine, true}, RecallCase{Metric::InnerProduct, true}),
    case_name);

}  // namespace
}  // namespace vellox::hnsw
