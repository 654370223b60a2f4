#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "vellox/hnsw/filtered_search.h"
#include "vellox/hnsw/hnsw_index.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::rows;

// An adjacency list with the calls the collector makes.
struct ListGraph {
  std::vector<std::vector<uint32_t>> adjacency;
  size_t size() const { return adjacency.size(); }
  template <typename F>
  void for_each_neighbor(uint32_t id, size_t, F&& f) const {
    for (const uint32_t n : adjacency[id]) f(n);
  }
};

std::vector<uint32_t> collect(const ListGraph& graph, uint32_t node, std::set<uint32_t> accepted,
                              size_t cap, std::vector<uint32_t> already_visited = {}) {
  VisitedList visited;
  visited.begin_query();
  for (const uint32_t id : already_visited) visited.mark(id);
  std::vector<uint32_t> out;
  std::vector<uint32_t> scratch;
  collect_matching_neighbors(
      graph, node, 0, visited, [&](uint32_t id) { return accepted.contains(id); }, cap, out,
      scratch);
  return out;
}

TEST(CollectMatchingNeighbors, WalksThroughRejectedNeighboursOnceEachAndStopsAtTheCap) {
  // 0 -> 2 (rejected) -> {3, 4, 1}, 1 (accepted), 5 (rejected) -> {3, 6}
  const ListGraph graph{{{2, 1, 5}, {}, {3, 4, 1}, {}, {}, {3, 6}, {}}};
  const std::set<uint32_t> accepted{1, 3, 4, 6};
  // One hop first; 3 is reachable through 2 and 5 but collected once, and 1
  // once as well.
  EXPECT_EQ(collect(graph, 0, accepted, 16), (std::vector<uint32_t>{1, 3, 4, 6}));
  EXPECT_EQ(collect(graph, 0, accepted, 2), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(collect(graph, 0, accepted, 16, {1, 4}), (std::vector<uint32_t>{3, 6}));
  EXPECT_TRUE(collect(graph, 0, {}, 16).empty());
}

class FilteredGraphSearch : public ::testing::Test {
 protected:
  static constexpr size_t kDim = 8;
  static constexpr size_t kN = 4000;

  static void SetUpTestSuite() {
    data_ = new std::vector<float>(clustered_vectors(kN, kDim, 20, 11));
    HNSWParams params;
    params.m = 8;
    auto built = HNSWIndex::build_parallel(kDim, params, Metric::L2, false, rows(*data_, kDim));
    ASSERT_TRUE(built);
    index_ = new HNSWIndex(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete index_;
    delete data_;
  }

  // The k nearest accepted nodes by exact scan.
  template <typename Accept>
  static std::vector<uint32_t> exact(const float* query, size_t k, const Accept& accept) {
    std::vector<Candidate> all;
    for (uint32_t i = 0; i < kN; ++i) {
      if (!accept(i)) continue;
      all.push_back({l2_distance_squared(query, data_->data() + i * kDim, kDim), i});
    }
    std::sort(all.begin(), all.end(), candidate_less);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].node_id);
    return ids;
  }

  enum class Strategy { Walk, PostFilter };

  // Checks the invariants every filtered answer keeps; returns its ids.
  template <typename Accept>
  static std::vector<uint32_t> checked_search(Strategy strategy, const float* query, size_t k,
                                              size_t ef, const Accept& accept) {
    const std::span<const float> q(query, kDim);
    const auto hits = strategy == Strategy::Walk
                          ? index_->filtered_walk(q, k, ef, ef * index_->params().m, accept)
                          : index_->post_filter_search(q, k, 10 * k, ef, accept);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < hits.size(); ++i) {
      const SearchHit& hit = hits[i];
      EXPECT_TRUE(accept(hit.node_id));
      if (i > 0) {
        EXPECT_LE(hits[i - 1].distance, hit.distance);
      }
      ids.push_back(hit.node_id);
    }
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size()) << "duplicate id";
    return ids;
  }

  static std::vector<float>* data_;
  static HNSWIndex* index_;
};

std::vector<float>* FilteredGraphSearch::data_ = nullptr;
HNSWIndex* FilteredGraphSearch::index_ = nullptr;

TEST_F(FilteredGraphSearch, EveryStrategyFindsTheNearestAcceptedNodes) {
  struct Case {
    const char* name;
    uint32_t modulus;  // accepts node ids divisible by it
    double min_recall;
  };
  // The store post-filters from 40 % on and walks below; either one
  // answers every share.
  for (const Strategy strategy : {Strategy::Walk, Strategy::PostFilter}) {
    for (const Case& c :
         {Case{"half", 2, 0.95}, Case{"tenth", 10, 0.9}, Case{"fiftieth", 50, 0.9}}) {
      SCOPED_TRACE(strategy == Strategy::Walk ? "walk" : "post-filter");
      const auto accept = [&](uint32_t id) { return id % c.modulus == 0; };
      size_t found = 0;
      size_t wanted = 0;
      for (uint32_t q = 1; q < kN; q += 97) {
        const float* query = data_->data() + q * kDim;
        const auto got = checked_search(strategy, query, 10, 64, accept);
        const auto truth = exact(query, 10, accept);
        EXPECT_EQ(got.size(), 10u) << c.name;
        for (const uint32_t id : truth) found += std::count(got.begin(), got.end(), id);
        wanted += truth.size();
      }
      EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), c.min_recall) << c.name;
    }
  }
}

TEST_F(FilteredGraphSearch, RejectedEntryPointAndScatteredMatchesStillGiveExactAnswers) {
  const uint32_t entry = *index_->entry_point();
  // A handful of accepted nodes, none of them the entry point: the walk may
  // not reach them all, and what it misses the exact pass finds.
  const std::set<uint32_t> accepted{entry + 1, 17, 999, 2500, 3999};
  const auto accept = [&](uint32_t id) { return accepted.contains(id); };
  const float* query = data_->data() + 1234 * kDim;
  const auto one = [](uint32_t id) { return id == 3210; };
  const auto none = [](uint32_t) { return false; };
  for (const Strategy strategy : {Strategy::Walk, Strategy::PostFilter}) {
    EXPECT_EQ(checked_search(strategy, query, 10, 10, accept), exact(query, 10, accept));
    EXPECT_EQ(checked_search(strategy, query, 3, 10, one), std::vector<uint32_t>{3210});
    EXPECT_TRUE(checked_search(strategy, query, 3, 10, none).empty());
  }
}

}  // namespace
}  // namespace vellox::hnsw
