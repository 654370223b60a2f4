#include "vellox/hnsw/parallel_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "graph_test_util.h"
#include "vellox/distance/kernels.h"
#include "vellox/hnsw/neighbor_tables.h"
#include "vellox/hnsw/node_vectors.h"
#include "vellox/hnsw/storage_graph.h"
#include "vellox/hnsw/visited_bits.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::expect_graph_invariants;
using test_util::recall_at_k;
using test_util::rows;

HNSWParams params_with_m(uint64_t m) { return {m, std::max<uint64_t>(m, 64), 0.36067376f, 42, 8}; }

TEST(ParallelBuildTest, BatchSizesAroundTheSequentialPrefix) {
  const size_t dim = 8;
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{512}, size_t{513}, size_t{3000}}) {
    SCOPED_TRACE(n);
    const auto data = clustered_vectors(n, dim, 20, 5);
    const auto index =
        HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, false, rows(data, dim));
    ASSERT_TRUE(index.has_value()) << index.error().message();
    ASSERT_EQ(index->len(), n);
    expect_graph_invariants(*index);
    if (n == 0) {
      EXPECT_FALSE(index->entry_point().has_value());
      EXPECT_TRUE(index->search(std::vector<float>(dim, 0.0f), 1, 1).empty());
      continue;
    }
    EXPECT_EQ(index->entry_point().has_value(), true);
    if (n == 1) {
      EXPECT_EQ(index->entry_point(), 0u);
      EXPECT_TRUE(index->storage().neighbors(0).empty());
      continue;
    }
    for (uint32_t id = 0; id < n; ++id) EXPECT_FALSE(index->storage().neighbors(id).empty());
    // Levels come from the seeded generator in input order, as in a
    // sequential build.
    uint64_t state = 42;
    for (uint32_t id = 0; id < n; ++id) {
      ASSERT_EQ(index->storage().level(id), random_level(state, 0.36067376f, 8));
    }
    EXPECT_EQ(index->rng_state(), state);
  }
}

TEST(ParallelBuildTest, ABadVectorAnywhereFailsTheWholeBuild) {
  const size_t dim = 4;
  auto data = clustered_vectors(700, dim, 5, 1);
  auto vectors = rows(data, dim);
  const std::vector<float> short_vector(dim - 1, 1.0f);
  vectors[650] = short_vector;
  auto built = HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, false, vectors);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "Dimension mismatch: expected 4, got 3");

  vectors = rows(data, dim);
  data[600 * dim + 2] = std::numeric_limits<float>::infinity();
  built = HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, false, vectors);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(built.error().message(), "Vector contains invalid values (NaN or Infinity)");
}

// A build told to stop fails rather than hand back a graph missing nodes.
TEST(ParallelBuildTest, AStoppedBuildFails) {
  const size_t dim = 4;
  auto data = clustered_vectors(2000, dim, 5, 1);
  const std::atomic<bool> stop{true};
  auto built = HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, false, rows(data, dim),
                                         nullptr, &stop);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::Internal);
  const std::atomic<bool> go{false};
  built = HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, false, rows(data, dim),
                                    nullptr, &go);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->len(), 2000u);
}

// List counts must hold every length a valid M allows; a narrow count would
// wrap and silently drop links once M is large.
TEST(ParallelBuildTest, NeighbourCountsHoldLargeLists) {
  const size_t m = 200;
  NeighborTables tables({0, 2}, m);
  for (uint32_t i = 0; i < tables.capacity(0); ++i) ASSERT_TRUE(tables.try_append(1, 0, i));
  EXPECT_FALSE(tables.try_append(1, 0, 7));
  EXPECT_EQ(tables.count(1, 0), 3 * m);
  for (uint32_t i = 0; i < tables.capacity(2); ++i) ASSERT_TRUE(tables.try_append(1, 2, i));
  EXPECT_EQ(tables.count(1, 2), 2 * m);
  std::vector<uint32_t> list;
  tables.copy(1, 2, list);
  ASSERT_EQ(list.size(), 2 * m);
  for (uint32_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], i);
  EXPECT_EQ(tables.count(0, 1), 0u);  // node 0 has no level 1

  // A whole build with M = 48 keeps every list within its target.
  const size_t dim = 6;
  const auto data = clustered_vectors(2500, dim, 2500, 8);
  const auto index =
      HNSWIndex::build_parallel(dim, params_with_m(48), Metric::Cosine, false, rows(data, dim));
  ASSERT_TRUE(index.has_value());
  expect_graph_invariants(*index);
  size_t longest = 0;
  for (uint32_t id = 0; id < index->len(); ++id) {
    longest = std::max(longest, index->storage().neighbors(id).size());
  }
  EXPECT_EQ(longest, 96u);
}

// The builder's own state stays within about twice the finished graph, so a
// rebuild of millions of vectors does not need many times the graph's memory.
TEST(ParallelBuildTest, BuilderMemoryStaysWithinTwiceTheGraph) {
  const size_t dim = 32;
  const auto data = clustered_vectors(6000, dim, 40, 13);
  auto builder =
      ParallelBuilder::create(dim, params_with_m(16), Metric::L2, false, rows(data, dim));
  ASSERT_TRUE(builder.has_value());
  (*builder)->insert_all(nullptr);
  const size_t building = (*builder)->memory_usage();
  const auto index = (*builder)->into_index();
  ASSERT_TRUE(index.has_value());
  EXPECT_LE(building, 2 * index->memory_usage());
}

// The build's own layer search returns what the query path's layer search
// returns, nodes and distances alike, from any entries, at any width and
// level, with one set of visit bits reused across every search and across
// graphs of different sizes.
TEST(ParallelBuildTest, BuildSearchReturnsWhatTheLayerSearchReturns) {
  const size_t dim = 12;
  const auto queries = clustered_vectors(40, dim, 30, 22);
  VisitedBits visited;
  for (const auto& [n, metric] :
       {std::pair{size_t{4000}, Metric::L2}, std::pair{size_t{700}, Metric::Cosine},
        std::pair{size_t{5000}, Metric::Cosine}}) {
    SCOPED_TRACE(n);
    const auto data = clustered_vectors(n, dim, 30, 21);
    const auto index =
        HNSWIndex::build_parallel(dim, params_with_m(8), metric, false, rows(data, dim));
    ASSERT_TRUE(index.has_value());
    const StorageGraph graph(index->storage(), metric == Metric::Cosine);
    const NodeVectors vectors(index->storage());
    QueryBuffersLease reference_lease;
    QueryBuffersLease build_lease;
    QueryBuffers& reference = *reference_lease;
    QueryBuffers& build = *build_lease;
    size_t compared = 0;
    for (size_t q = 0; q < 40; ++q) {
      const float* query = queries.data() + q * dim;
      const float query_norm = std::sqrt(norm_squared(query, dim));
      // Any nodes enter level 0; level 1 is entered from the entry point,
      // which has every level.
      const std::vector<uint32_t> level0_entries = {static_cast<uint32_t>(q * 97 % n),
                                                    static_cast<uint32_t>(q * 31 % n)};
      const std::vector<uint32_t> level1_entries = {*index->entry_point()};
      for (const size_t ef : {size_t{1}, size_t{10}, size_t{64}}) {
        for (size_t level = 0; level <= 1; ++level) {
          const auto& entries = level == 0 ? level0_entries : level1_entries;
          with_metric(metric, [&]<typename MetricKind>(MetricKind) {
            const auto distance_to = vectors.query_distance<MetricKind>(query, query_norm);
            search_layer_in(graph, distance_to, entries, ef, level, reference);
            search_layer_with(graph, distance_to, entries, ef, level, build, visited);
          });
          ASSERT_EQ(build.results.size(), reference.results.size());
          for (size_t i = 0; i < reference.results.size(); ++i) {
            EXPECT_EQ(build.results[i].node_id, reference.results[i].node_id);
            EXPECT_EQ(distance_key(build.results[i].distance),
                      distance_key(reference.results[i].distance));
          }
          compared += reference.results.size();
        }
      }
    }
    EXPECT_GT(compared, 40u * 64);
  }
}

// Builds run inside a given arena, and concurrently from tasks of the pool.
TEST(ParallelBuildTest, BuildsNestInsideTheWorkerPool) {
  const size_t dim = 16;
  const auto data = clustered_vectors(3000, dim, 3000, 17);
  const auto queries = clustered_vectors(40, dim, 40, 18);
  tbb::task_arena arena(2);
  auto in_arena =
      HNSWIndex::build_parallel(dim, params_with_m(12), Metric::L2, false, rows(data, dim), &arena);
  ASSERT_TRUE(in_arena.has_value());
  EXPECT_GE(recall_at_k(*in_arena, data, queries, dim, 10, 64), 0.9);

  std::optional<HNSWIndex> a, b;
  arena.execute([&] {
    const auto vectors = rows(data, dim);
    tbb::parallel_invoke(
        [&] {
          a.emplace(*HNSWIndex::build_parallel(dim, params_with_m(12), Metric::Cosine, false,
                                               vectors, &arena));
        },
        [&] {
          b.emplace(*HNSWIndex::build_parallel(dim, params_with_m(12), Metric::InnerProduct, false,
                                               vectors));
        });
  });
  expect_graph_invariants(*a);
  expect_graph_invariants(*b);
  EXPECT_GE(recall_at_k(*a, data, queries, dim, 10, 64), 0.9);
}

TEST(ParallelBuildTest, QuantizedBuildKeepsTheVectorsForTraining) {
  const size_t dim = 8;
  const auto data = clustered_vectors(200, dim, 10, 3);
  const auto index =
      HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, true, rows(data, dim));
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->storage().is_sq8());
  EXPECT_EQ(*index->storage().get_dequantized(199),
            std::vector<float>(data.end() - dim, data.end()));
  const auto hits = index->search({data.data() + 17 * dim, dim}, 1, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node_id, 17u);
}

// A graph extended by new nodes answers like one built from all of them at
// once; its old nodes keep their levels (and, quantized, their codes), and
// the new ones draw theirs where the old graph's stream left off.
TEST(ParallelBuildTest, AnExtendedGraphAnswersLikeOneBuiltFromScratch) {
  const size_t dim = 8;
  const size_t old_count = 3000;
  const auto data = clustered_vectors(5000, dim, 40, 21);
  const auto queries = clustered_vectors(200, dim, 40, 22);
  const auto all = rows(data, dim);
  tbb::task_arena one_thread(1);  // the same graphs every run
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    const auto base = HNSWIndex::build_parallel(dim, params_with_m(16), Metric::L2, quantized,
                                                std::span(all).first(old_count), &one_thread);
    ASSERT_TRUE(base);
    const auto extended =
        HNSWIndex::build_extending(*base, std::span(all).subspan(old_count), &one_thread);
    const auto scratch =
        HNSWIndex::build_parallel(dim, params_with_m(16), Metric::L2, quantized, all, &one_thread);
    ASSERT_TRUE(extended && scratch);
    ASSERT_EQ(extended->len(), data.size() / dim);
    expect_graph_invariants(*extended);
    uint64_t state = base->rng_state();
    for (uint32_t id = 0; id < extended->len(); ++id) {
      const uint8_t level =
          id < old_count ? base->storage().level(id) : random_level(state, 0.36067376f, 8);
      ASSERT_EQ(extended->storage().level(id), level) << id;
      if (quantized && id < old_count) {
        const auto before = base->storage().quantized_vector(id);
        const auto after = extended->storage().quantized_vector(id);
        ASSERT_TRUE(std::ranges::equal(before, after)) << id;
      }
    }
    for (const size_t ef : {size_t{32}, size_t{128}}) {
      const double got = recall_at_k(*extended, data, queries, dim, 10, ef);
      const double want = recall_at_k(*scratch, data, queries, dim, 10, ef);
      // Two graphs over the same points hold different random links; their
      // recall differs by up to about 0.02 on this set either way.
      EXPECT_GE(got, want - 0.03) << "ef " << ef << " from scratch " << want;
    }
  }
}

}  // namespace
}  // namespace vellox::hnsw
