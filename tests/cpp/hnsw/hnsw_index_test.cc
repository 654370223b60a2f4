#include "vellox/hnsw/hnsw_index.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph_test_util.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::expect_graph_invariants;

HNSWParams small_params(uint64_t m = 8) { return {m, 64, 0.36067376f, 42, 8}; }

HNSWIndex build_sequential(const std::vector<float>& data, size_t dim, Metric metric,
                           const HNSWParams& params) {
  auto index = HNSWIndex::create(dim, params, metric);
  EXPECT_TRUE(index.has_value());
  for (size_t i = 0; i * dim < data.size(); ++i) {
    const auto id = index->insert({data.data() + i * dim, dim});
    EXPECT_TRUE(id.has_value());
    EXPECT_EQ(*id, i);
  }
  return std::move(*index);
}

TEST(HNSWIndexTest, FirstInsertBecomesEntryPointWithoutLinks) {
  auto index = HNSWIndex::create(2, small_params(), Metric::L2);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->search(std::vector<float>{0, 0}, 1, 1).empty());
  ASSERT_EQ(*index->insert(std::vector<float>{0.0f, 0.0f}), 0u);
  EXPECT_EQ(index->entry_point(), 0u);
  EXPECT_TRUE(index->storage().neighbors(0).empty());
  EXPECT_NE(index->rng_state(), 42u);  // the first insert draws a level too

  const auto hits = index->search(std::vector<float>{3.0f, 4.0f}, 1, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node_id, 0u);
  EXPECT_EQ(hits[0].distance, 5.0f);  // Euclidean, not squared
}

TEST(HNSWIndexTest, GraphKeepsInvariantsForEveryMetric) {
  const size_t dim = 12;
  const auto data = clustered_vectors(1500, dim, 10, 7);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(std::string(metric_name(metric)));
    const HNSWIndex index = build_sequential(data, dim, metric, small_params(6));
    expect_graph_invariants(index);
  }
}

TEST(HNSWIndexTest, SameSeedAndOrderGiveIdenticalGraph) {
  const size_t dim = 8;
  const auto data = clustered_vectors(1200, dim, 6, 3);
  const HNSWIndex a = build_sequential(data, dim, Metric::Cosine, small_params());
  const HNSWIndex b = build_sequential(data, dim, Metric::Cosine, small_params());
  ASSERT_EQ(a.storage().as_bytes().size(), b.storage().as_bytes().size());
  EXPECT_EQ(std::memcmp(a.storage().as_bytes().data(), b.storage().as_bytes().data(),
                        a.storage().as_bytes().size()),
            0);
  EXPECT_EQ(a.storage().upper_neighbors(), b.storage().upper_neighbors());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.rng_state(), b.rng_state());

  HNSWParams other_seed = small_params();
  other_seed.seed = 43;
  const HNSWIndex c = build_sequential(data, dim, Metric::Cosine, other_seed);
  EXPECT_NE(std::memcmp(a.storage().as_bytes().data(), c.storage().as_bytes().data(),
                        a.storage().as_bytes().size()),
            0);
}

TEST(HNSWIndexTest, HigherLevelNodeTakesOverEntryPoint) {
  const size_t dim = 4;
  const auto data = clustered_vectors(3000, dim, 4, 11);
  auto index = HNSWIndex::create(dim, small_params(), Metric::L2);
  size_t takeovers = 0;
  for (size_t i = 0; i * dim < data.size(); ++i) {
    const uint32_t old_entry = index->entry_point().value_or(0);
    const uint8_t old_level = index->is_empty() ? 0 : index->storage().level(old_entry);
    const uint32_t id = *index->insert({data.data() + i * dim, dim});
    const uint8_t level = index->storage().level(id);
    if (id > 0 && level > old_level) {
      ++takeovers;
      EXPECT_EQ(index->entry_point(), id);
      // The old entry point was the only node on the new levels, so it was
      // linked there and now carries lists up to the new level.
      EXPECT_GE(index->storage().upper_neighbors().at(old_entry).size(), level);
      EXPECT_EQ(index->storage().neighbors_at_level(old_entry, level).size(), 1u);
    } else if (id > 0) {
      EXPECT_EQ(index->entry_point(), old_entry);
    }
  }
  EXPECT_GE(takeovers, 1u);
}

TEST(HNSWIndexTest, InvalidInputIsRefusedBeforeAnythingChanges) {
  auto index = HNSWIndex::create(3, small_params(), Metric::L2);
  ASSERT_TRUE(index->insert(std::vector<float>{1, 2, 3}).has_value());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{1, 2}, ErrorKind::Dimension, "Dimension mismatch: expected 3, got 2"},
      {{1, nan, 3}, ErrorKind::InvalidArgument, "Vector contains invalid values (NaN or Infinity)"},
      {{inf, 2, 3}, ErrorKind::InvalidArgument, "Vector contains invalid values (NaN or Infinity)"},
      {{1, 2, -inf},
       ErrorKind::InvalidArgument,
       "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    const uint64_t state = index->rng_state();
    const auto inserted = index->insert(c.vector);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind(), c.kind);
    EXPECT_EQ(inserted.error().message(), c.message);
    EXPECT_EQ(index->len(), 1u);
    EXPECT_EQ(index->rng_state(), state);
  }
}

TEST(HNSWIndexTest, HeuristicKeepsCandidatesSpreadOut) {
  // Base at the origin; distances are squared Euclidean.
  auto index = HNSWIndex::create(2, small_params(), Metric::L2);
  for (const auto& v : std::vector<std::vector<float>>{{1, 0}, {1.5f, 0}, {2, 0}, {0, 1.6f}}) {
    ASSERT_TRUE(index->insert(v).has_value());
  }
  // c2 lies closer to c1 than to the base; so does c3 = (2, 0): refill.
  const Candidate in_line[] = {{1.0f, 0}, {2.25f, 1}, {4.0f, 2}};
  EXPECT_EQ(index->select_neighbors_heuristic_with_distances(in_line, 2),
            (std::vector<uint32_t>{0, 1}));
  // c3 = (0, 1.6) points another way and is kept.
  const Candidate spread[] = {{1.0f, 0}, {2.25f, 1}, {2.56f, 3}};
  EXPECT_EQ(index->select_neighbors_heuristic_with_distances(spread, 2),
            (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(index->select_neighbors_heuristic_with_distances(spread, 3),
            (std::vector<uint32_t>{0, 1, 3}));
}

// Among copies of one vector (all at distance 0 from the base, and from
// each other) the newest comes first, and a second copy waits behind a
// distinct candidate: with room for two, the list links the newest copy and
// the distinct node, not two copies of the same point.
TEST(HNSWIndexTest, HeuristicPutsCopiesBehindDistinctCandidates) {
  auto index = HNSWIndex::create(2, small_params(), Metric::L2);
  for (const auto& v : std::vector<std::vector<float>>{{1, 1}, {1, 1}, {1, 1}, {4, 5}}) {
    ASSERT_TRUE(index->insert(v).has_value());
  }
  const std::vector<uint32_t> offered = {1, 2, 3};  // the base is node 0, a copy too
  EXPECT_EQ(index->select_neighbors_heuristic(0, offered, 2), (std::vector<uint32_t>{2, 3}));
  // With room for every candidate all are kept: nearest first, newest first among equals.
  EXPECT_EQ(index->select_neighbors_heuristic(0, offered, 3), (std::vector<uint32_t>{2, 1, 3}));
  const Candidate sorted[] = {{0.0f, 2}, {0.0f, 1}, {25.0f, 3}};
  EXPECT_EQ(index->select_neighbors_heuristic_with_distances(sorted, 2),
            (std::vector<uint32_t>{2, 3}));
}

// Many copies of one vector, alone or followed by distinct vectors, built one
// by one or in a batch. Every copy stays reachable (a query for the copied
// vector finds k of them), and the copies do not trap the walk: the vectors
// written after them are found as well as in a graph without copies.
TEST(HNSWIndexTest, CopiesStayReachableAndLeaveTheRestNavigable) {
  const size_t dim = 16;
  struct Case {
    size_t copies;
    size_t distinct;
  };
  for (const Case c : {Case{1000, 0}, Case{500, 500}}) {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> copied(dim);
    for (float& x : copied) x = normal(rng);
    std::vector<float> data;
    for (size_t i = 0; i < c.copies; ++i) data.insert(data.end(), copied.begin(), copied.end());
    for (size_t i = 0; i < c.distinct * dim; ++i) data.push_back(normal(rng));
    std::vector<float> queries(100 * dim);
    for (float& x : queries) x = normal(rng);

    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.copies << " copies, " << c.distinct << " distinct, "
                                      << (parallel ? "batch" : "one by one"));
      const HNSWIndex index = parallel
                                  ? *HNSWIndex::build_parallel(dim, small_params(), Metric::L2,
                                                               false, test_util::rows(data, dim))
                                  : build_sequential(data, dim, Metric::L2, small_params());
      const auto hits = index.search(copied, 50, 64);
      ASSERT_EQ(hits.size(), 50u);
      for (const SearchHit& hit : hits) EXPECT_EQ(hit.distance, 0.0f);

      // Recall by distance: any copy is as right as another.
      size_t found = 0;
      for (size_t q = 0; q < 100; ++q) {
        const float* query = queries.data() + q * dim;
        std::vector<float> distances;
        for (size_t i = 0; i * dim < data.size(); ++i) {
          distances.push_back(l2_distance_squared(query, data.data() + i * dim, dim));
        }
        std::vector<float> sorted = distances;
        std::nth_element(sorted.begin(), sorted.begin() + 9, sorted.end());
        const auto top = index.search({query, dim}, 10, 64);
        for (const SearchHit& hit : top) found += distances[hit.node_id] <= sorted[9];
      }
      EXPECT_GE(found, 950u);
    }
  }
}

// Zero vectors have NaN cosine distances. They must sort after every real
// neighbour, in neighbour selection and in search results alike.
TEST(HNSWIndexTest, NaNDistancesSortLast) {
  const size_t dim = 4;
  auto index = HNSWIndex::create(dim, small_params(4), Metric::Cosine);
  const std::vector<float> zero(dim, 0.0f);
  const auto data = clustered_vectors(300, dim, 3, 5);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(index->insert(zero).has_value());
    ASSERT_TRUE(index->insert({data.data() + i * dim, dim}).has_value());
  }
  // Node 1 is real; offer it zero vectors first, then real nodes.
  const std::vector<uint32_t> offered = {0, 2, 4, 3, 5, 7};
  const auto kept = index->select_neighbors_heuristic(1, offered, 3);
  ASSERT_EQ(kept.size(), 3u);
  for (const uint32_t id : kept) EXPECT_EQ(id % 2, 1u) << "zero vector " << id << " kept";

  const std::vector<float> query(data.begin(), data.begin() + dim);
  const auto hits = index->search(query, 20, 64);
  ASSERT_EQ(hits.size(), 20u);
  bool seen_nan = false;
  for (const SearchHit& hit : hits) {
    if (std::isnan(hit.distance)) {
      seen_nan = true;
    } else {
      EXPECT_FALSE(seen_nan) << "a real hit ranks after a NaN hit";
      EXPECT_EQ(hit.node_id % 2, 1u);
    }
  }
  EXPECT_FALSE(std::isnan(hits[0].distance));
  EXPECT_EQ(hits[0].node_id, 1u);
}

// Distances from stored norms must equal the from-scratch cosine bit for bit.
TEST(HNSWIndexTest, CosineFromStoredNormsIsBitIdentical) {
  const size_t dim = 37;
  const auto data = clustered_vectors(500, dim, 5, 9);
  const HNSWIndex index = build_sequential(data, dim, Metric::Cosine, small_params());
  const auto queries = clustered_vectors(20, dim, 5, 10);
  for (size_t q = 0; q < 20; ++q) {
    const float* query = queries.data() + q * dim;
    const float query_norm = std::sqrt(norm_squared(query, dim));
    const auto hits = index.search({query, dim}, 10, 40);
    ASSERT_EQ(hits.size(), 10u);
    for (const SearchHit& hit : hits) {
      const float expected = cosine_distance_precomputed(
          query, index.storage().vector(hit.node_id).data(), dim, query_norm);
      EXPECT_EQ(std::bit_cast<uint32_t>(hit.distance), std::bit_cast<uint32_t>(expected));
    }
  }
  // Same for the pair distance used in neighbour selection.
  for (uint32_t a = 0; a < 50; ++a) {
    const uint32_t b = a + 100;
    const float scratch =
        cosine_distance(index.storage().vector(a).data(), index.storage().vector(b).data(), dim);
    const float stored = metrics::Cosine::bind(index.storage().vector(a).data(),
                                               std::sqrt(index.storage().norm_squared_of(a)), dim)(
        index.storage().vector(b).data(), index.storage().norm_squared_of(b));
    EXPECT_EQ(std::bit_cast<uint32_t>(stored), std::bit_cast<uint32_t>(scratch));
  }
}

// Rejected ("dead") nodes are walked through but never returned, and the
// caller still gets k results while k accepted nodes exist.
TEST(HNSWIndexTest, RejectedNodesNeverTakeResultPlaces) {
  const size_t dim = 8;
  // Loosely clustered: a walk through rejected nodes can reach every node.
  const auto data = clustered_vectors(2000, dim, 200, 21);
  const HNSWIndex index = build_sequential(data, dim, Metric::L2, small_params());
  const auto queries = clustered_vectors(30, dim, 8, 22);
  struct Case {
    const char* name;
    bool (*live)(uint32_t);
    size_t live_count;
  };
  const Case cases[] = {
      {"two thirds live", [](uint32_t id) { return id % 3 != 0; }, 1333},
      {"five live", [](uint32_t id) { return id % 400 == 7; }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t q = 0; q < 30; ++q) {
      const std::span<const float> query(queries.data() + q * dim, dim);
      const auto hits = index.search_accepting(query, 10, 32, c.live);
      EXPECT_EQ(hits.size(), std::min<size_t>(10, c.live_count));
      for (const SearchHit& hit : hits) EXPECT_TRUE(c.live(hit.node_id));
      for (size_t i = 1; i < hits.size(); ++i) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
  }
}

// When the accepted nodes are too few to fill the beam, the walk gives up
// and the accepted nodes are scored exactly: the answer is the exact one,
// whether k is below or above the accepted count, and the exact pass alone
// gives the same.
TEST(HNSWIndexTest, MostlyRejectedGraphsAnswerExactly) {
  const size_t dim = 8;
  const auto data = clustered_vectors(2000, dim, 40, 41);
  const HNSWIndex index = build_sequential(data, dim, Metric::L2, small_params());
  const auto queries = clustered_vectors(20, dim, 40, 42);
  struct Case {
    const char* name;
    bool (*accept)(uint32_t);
    size_t k;
  };
  const Case cases[] = {
      {"five accepted, k below", [](uint32_t id) { return id % 400 == 7; }, 3},
      {"five accepted, k above", [](uint32_t id) { return id % 400 == 7; }, 10},
      {"twenty accepted, k below", [](uint32_t id) { return id % 100 == 3; }, 10},
      {"twenty accepted, k above", [](uint32_t id) { return id % 100 == 3; }, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t q = 0; q < 20; ++q) {
      const std::span<const float> query(queries.data() + q * dim, dim);
      std::vector<Candidate> reference;
      for (uint32_t id = 0; id < 2000; ++id) {
        if (!c.accept(id)) continue;
        reference.push_back(
            {test_util::graph_distance(Metric::L2, query.data(), data.data() + id * dim, dim), id});
      }
      std::sort(reference.begin(), reference.end(), CandidateLess{});
      reference.resize(std::min(c.k, reference.size()));

      const auto walked = index.search_accepting(query, c.k, 32, c.accept);
      const auto scanned = index.exact_search_accepting(query, c.k, c.accept);
      for (const auto* hits : {&walked, &scanned}) {
        ASSERT_EQ(hits->size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
          EXPECT_EQ((*hits)[i].node_id, reference[i].node_id) << i;
          EXPECT_EQ((*hits)[i].distance, std::sqrt(reference[i].distance)) << i;
        }
      }
    }
  }
}

// A search started while another one on the same thread is still running (a
// pool thread picking up another query's task while it waits, say) gets its
// own scratch and leaves the outer search's intact.
TEST(HNSWIndexTest, NestedSearchesOnOneThreadKeepTheirOwnScratch) {
  const size_t dim = 8;
  const auto data = clustered_vectors(1500, dim, 50, 31);
  const HNSWIndex index = build_sequential(data, dim, Metric::L2, small_params());
  const std::span<const float> outer_query(data.data(), dim);
  const std::span<const float> inner_query(data.data() + 700 * dim, dim);
  const auto expected_outer = index.search(outer_query, 10, 40);
  const auto expected_inner = index.search(inner_query, 10, 40);

  size_t nested = 0;
  const auto outer = index.search_accepting(outer_query, 10, 40, [&](uint32_t) {
    if (nested++ < 3) {
      const auto inner = index.search(inner_query, 10, 40);
      for (size_t i = 0; i < inner.size(); ++i) {
        EXPECT_EQ(inner[i].node_id, expected_inner[i].node_id);
      }
    }
    return true;
  });
  EXPECT_EQ(nested > 3, true);
  ASSERT_EQ(outer.size(), expected_outer.size());
  for (size_t i = 0; i < outer.size(); ++i) {
    EXPECT_EQ(outer[i].node_id, expected_outer[i].node_id);
    EXPECT_EQ(outer[i].distance, expected_outer[i].distance);
  }
}

TEST(HNSWIndexTest, ResultsSurviveVisitGenerationWrap) {
  const size_t dim = 6;
  const auto data = clustered_vectors(800, dim, 4, 31);
  const HNSWIndex index = build_sequential(data, dim, Metric::L2, small_params());
  const std::span<const float> query(data.data() + 5 * dim, dim);
  const auto before = index.search(query, 5, 20);
  {
    QueryBuffersLease lease;
    lease->visited.set_generation_for_testing(std::numeric_limits<VisitedList::Mark>::max() - 1);
  }
  for (int i = 0; i < 4; ++i) {
    const auto after = index.search(query, 5, 20);
    ASSERT_EQ(after.size(), before.size());
    for (size_t j = 0; j < after.size(); ++j) EXPECT_EQ(after[j].node_id, before[j].node_id);
  }
}

// The best-first walk of one level written plainly, with ordered containers
// and one distance per step: the answer the search loop's batched scoring,
// prefetching and reused buffers must reproduce exactly.
std::vector<Candidate> plain_layer_walk(const HNSWIndex& index, const float* query,
                                        std::span<const uint32_t> entries, size_t ef,
                                        size_t level) {
  const NodeStorage& storage = index.storage();
  const size_t dim = storage.dimensions();
  const auto distance = [&](uint32_t id) {
    return test_util::graph_distance(index.distance_function(), query, storage.vector(id).data(),
                                     dim);
  };
  std::set<uint32_t> visited;
  std::set<Candidate, CandidateLess> candidates;
  std::set<Candidate, CandidateLess> results;
  for (const uint32_t entry : entries) {
    if (!visited.insert(entry).second) continue;
    candidates.insert({distance(entry), entry});
    results.insert({distance(entry), entry});
  }
  while (!candidates.empty()) {
    const Candidate nearest = *candidates.begin();
    candidates.erase(candidates.begin());
    if (results.size() >= ef && nearest.distance > results.rbegin()->distance) break;
    for (const uint32_t neighbor : storage.neighbors_at_level(nearest.node_id, level)) {
      if (!visited.insert(neighbor).second) continue;
      const Candidate c{distance(neighbor), neighbor};
      if (results.size() >= ef && c.distance >= results.rbegin()->distance) continue;
      candidates.insert(c);
      results.insert(c);
      if (results.size() > ef) results.erase(std::prev(results.end()));
    }
  }
  return {results.begin(), results.end()};
}

// Random data has no tied distances, so the walk's answer is unique.
TEST(HNSWIndexTest, LayerSearchMatchesPlainWalk) {
  const size_t dim = 24;
  const auto data = clustered_vectors(1500, dim, 10, 77);
  const auto queries = clustered_vectors(20, dim, 10, 78);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(static_cast<int>(metric));
    const HNSWIndex index = build_sequential(data, dim, metric, small_params());
    const std::vector<uint32_t> entries{*index.entry_point(), 3, 700};
    for (size_t q = 0; q < 20; ++q) {
      const float* query = queries.data() + q * dim;
      for (const auto& [ef, level] : {std::pair<size_t, size_t>{1, 1}, {10, 0}, {40, 0}}) {
        const auto walked = index.search_layer({query, dim}, entries, ef, level);
        ASSERT_TRUE(walked.has_value());
        const auto expected = plain_layer_walk(index, query, entries, ef, level);
        ASSERT_EQ(walked->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ((*walked)[i].node_id, expected[i].node_id);
          EXPECT_EQ(std::bit_cast<uint32_t>((*walked)[i].distance),
                    std::bit_cast<uint32_t>(expected[i].distance));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vellox::hnsw
