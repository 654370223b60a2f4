#include <random>

#include <gtest/gtest.h>

#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

VectorStore store_with_random_vectors(VectorStoreOptions options, size_t n, unsigned seed) {
  auto store = VectorStore::build_with_options(options);
  EXPECT_TRUE(store);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<Vector> vectors(n, Vector(options.dimensions));
  std::vector<BatchItem> items;
  for (size_t i = 0; i < n; ++i) {
    for (auto& x : vectors[i]) x = uniform(rng);
    items.push_back({std::to_string(i), vectors[i], Json::object()});
  }
  EXPECT_TRUE(store->set_batch(std::move(items)));
  return std::move(*store);
}

TEST(StoreSearch, QuantizedStoreReturnsExactlyRescoredResults) {
  VectorStoreOptions options;
  options.dimensions = 8;
  options.quantization = true;
  const VectorStore store = store_with_random_vectors(options, 400, 11);
  const std::vector<float> query(8, 0.1f);
  const auto results = *store.search(query, 50, {});
  const auto exact = brute_force_search(store.records(), query, 50, Metric::L2);
  ASSERT_EQ(results.size(), 50u);
  for (size_t i = 1; i < results.size(); ++i)
    EXPECT_LE(results[i - 1].distance, results[i].distance);
  // Re-scored distances are the exact ones of the same records.
  for (const auto& result : results) {
    const Slot slot = *store.records().get_slot(result.id);
    const auto v = store.records().vector(slot);
    EXPECT_EQ(result.distance, l2_distance(query.data(), v.data(), 8));
  }
  EXPECT_EQ(results.front().id, store.records().entry(exact.front().slot).id);
}

TEST(StoreSearch, QueryDimensionAndHugeSizes) {
  VectorStoreOptions options;
  options.dimensions = 4;
  options.quantization = true;
  options.oversample = 1e30f;
  const VectorStore store = store_with_random_vectors(options, 30, 12);
  EXPECT_EQ(store.search(std::vector<float>(3, 0.0f), 1, {}).error().message(),
            "Query dimension mismatch: expected 4, got 3");
  SearchOptions wide;
  wide.ef = SIZE_MAX;
  EXPECT_EQ(store.search(std::vector<float>(4, 0.0f), SIZE_MAX, wide)->size(), 30u);
}

TEST(StoreSearch, BatchOutcomesFollowQueryOrder) {
  VectorStoreOptions options;
  options.dimensions = 4;
  const VectorStore store = store_with_random_vectors(options, 50, 13);
  const std::vector<Vector> queries{Vector(4, 0.0f), Vector(5, 0.0f), Vector(4, 1.0f)};
  const auto outcomes = store.search_batch(queries, 3, {});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0]->size(), 3u);
  EXPECT_EQ(outcomes[1].error().message(), "Query dimension mismatch: expected 4, got 5");
  EXPECT_EQ(*outcomes[2], *store.search(queries[2], 3, {}));
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

TEST(StoreWrites, MemoryLimitFreezesTheMutableSegmentEarly) {
  VectorStoreOptions options;
  options.dimensions = 4;
  options.max_memory_bytes = 1;  // any graph is over the limit
  auto store = VectorStore::build_with_options(options);
  ASSERT_TRUE(store);
  // A segment is frozen early only once it holds the merge threshold of
  // 1000 nodes; one-node segments would make every query search them all.
  const std::vector<float> v{1, 2, 3, 4};
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(store->set(fmt::format("r{}", i), v, Json::object()));
  EXPECT_EQ(store->info().frozen_segment_count, 0u);
  EXPECT_EQ(store->info().mutable_segment_vectors, 999u);
  ASSERT_TRUE(store->set("last", v, Json::object()));
  EXPECT_EQ(store->info().frozen_segment_count, 1u);
  EXPECT_EQ(store->info().mutable_segment_vectors, 0u);
  EXPECT_EQ(store->search(v, 2, {})->size(), 2u);
}

TEST(StoreWrites, UpdatesOfRecordsWithoutAGraphBuildNoSegments) {
  VectorStoreOptions options;
  options.dimensions = 2;
  auto store = VectorStore::build_with_options(options);
  const std::vector<float> good{1, 2};
  const std::vector<float> bad{1, 2, 3};
  std::vector<BatchItem> first{{"a", good, Json::object()}, {"b", bad, Json::object()}};
  EXPECT_EQ(store->set_batch(std::move(first)).error().message(),
            "Vector dimension mismatch: expected 2, got 3");
  std::vector<BatchItem> updates{{"a", good, Json::object()}};
  ASSERT_TRUE(store->set_batch(std::move(updates)));
  EXPECT_FALSE(store->segments().has_value());
  std::vector<BatchItem> inserts{{"c", good, Json::object()}};
  ASSERT_TRUE(store->set_batch(std::move(inserts)));
  ASSERT_TRUE(store->segments().has_value());
  EXPECT_EQ(store->segments()->len(), 2u);  // the first graph covers "a" too
}

}  // namespace
}  // namespace vellox
