#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../hnsw/graph_test_util.h"

#include "vellox/storage/record_limits.h"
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

// Quantized stores built every way -- single writes across the training
// point, one batch into a new store, a batch added as a frozen segment next
// to a small mutable one -- answer with live records at exact distances,
// recall about as well as a float store, and report their graph memory.
TEST(StoreSearch, QuantizedStoresRecallLikeFloatStores) {
  const size_t dim = 32;
  const size_t n = 2000;
  const auto data = hnsw::test_util::clustered_vectors(n, dim, 25, 21);
  const auto queries = hnsw::test_util::clustered_vectors(40, dim, 25, 21);
  const auto rows = hnsw::test_util::rows(data, dim);
  const auto batch = [&](size_t begin, size_t end) {
    std::vector<BatchItem> items;
    for (size_t i = begin; i < end; ++i) items.push_back({std::to_string(i), rows[i], {}});
    return items;
  };
  enum class Build { Singles, OneBatch, SinglesThenBatch };
  const auto build = [&](bool quantized, Build how) {
    VectorStoreOptions options;
    options.dimensions = dim;
    options.quantization = quantized;
    auto store = *VectorStore::build_with_options(options);
    const size_t singles = how == Build::Singles ? n : how == Build::SinglesThenBatch ? 300 : 0;
    for (size_t i = 0; i < singles; ++i) EXPECT_TRUE(store.set(std::to_string(i), rows[i], {}));
    if (singles < n) {
      EXPECT_TRUE(store.set_batch(batch(singles, n)));
    }
    std::vector<std::string> deleted;
    for (size_t i = 0; i < n; i += 10) deleted.push_back(std::to_string(i));
    EXPECT_TRUE(store.delete_batch(deleted));
    return store;
  };
  const auto recall = [&](const VectorStore& store) {
    size_t found = 0;
    for (const auto& query : hnsw::test_util::rows(queries, dim)) {
      const auto results = *store.search(query, 10, {});
      const auto exact = brute_force_search(store.records(), query, 10, Metric::L2);
      for (size_t i = 0; i < results.size(); ++i) {
        const auto slot = store.records().get_slot(results[i].id);
        EXPECT_TRUE(slot && store.records().is_live(*slot));
        const auto v = store.records().vector(*slot);
        EXPECT_EQ(results[i].distance, l2_distance(query.data(), v.data(), dim));
        if (i > 0) {
          EXPECT_LE(results[i - 1].distance, results[i].distance);
        }
        for (const auto& e : exact) found += store.records().entry(e.slot).id == results[i].id;
      }
    }
    return static_cast<double>(found) / (10.0 * static_cast<double>(queries.size() / dim));
  };

  const VectorStore float_store = build(false, Build::OneBatch);
  const double float_recall = recall(float_store);
  const StoreInfo float_info = float_store.info();
  for (const Build how : {Build::Singles, Build::OneBatch, Build::SinglesThenBatch}) {
    SCOPED_TRACE(static_cast<int>(how));
    const VectorStore store = build(true, how);
    EXPECT_GE(recall(store), float_recall - 0.02);
    // Codes are a quarter of the floats: the graphs take well under the
    // float store's graphs with their vectors.
    const StoreInfo info = store.info();
    EXPECT_EQ(info.graph_bytes, store.segments()->total_memory());
    EXPECT_LT(info.graph_bytes, float_info.graph_bytes + float_info.vector_bytes);
    EXPECT_EQ(info.total_memory_bytes, info.graph_bytes + info.vector_bytes);
  }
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
  const std::vector<std::span<const float>> rows(queries.begin(), queries.end());
  const auto outcomes = store.search_batch(rows, 3, {});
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

// A quantized store refuses a vector longer than its quantizer takes when
// it is written, not when the 256th vector trains the quantizer (after the
// record was logged, and again at every open that rebuilds the graphs).
TEST(StoreWrites, QuantizedStoresRefuseVectorsTheirQuantizerCannotTake) {
  VectorStoreOptions options;
  options.quantization = true;
  auto store = VectorStore::build_with_options(options);
  const std::vector<float> too_long(kMaxQuantizedVectorDimension + 1, 1.0f);
  auto single = store->set("a", too_long, Json::object());
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "SQ8 quantization supports at most 65,535 dimensions");
  std::vector<BatchItem> items{{"b", too_long, Json::object()}};
  EXPECT_FALSE(store->set_batch(std::move(items)));
  EXPECT_EQ(store->len(), 0u);
  const std::vector<float> longest(kMaxQuantizedVectorDimension, 1.0f);
  EXPECT_TRUE(store->set("c", longest, Json::object()));
}

// Records without a graph, as a first batch whose graph build failed
// leaves them: written into the record table only.
VectorStore store_without_graph(size_t count) {
  VectorStoreOptions options;
  options.dimensions = 2;
  auto store = VectorStore::build_with_options(options);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float> v{float(i), 1};
    EXPECT_TRUE(store->records().set(std::to_string(i), v, Json::object()));
  }
  return std::move(*store);
}

std::vector<std::string> ids_of(const Result<std::vector<SearchResult>>& results) {
  std::vector<std::string> ids;
  for (const auto& r : *results) ids.push_back(r.id);
  return ids;
}

// Up to 100 records without a graph are answered by the exact scan; above
// that the store asks for the graph, which then covers every record.
TEST(StoreSearch, RecordsWithoutAGraphAreScannedUntilTheGraphIsWorthBuilding) {
  auto small = store_without_graph(100);
  EXPECT_FALSE(small.needs_index_rebuild());
  EXPECT_EQ(ids_of(small.search(std::vector<float>{3.1f, 1}, 2, {})),
            (std::vector<std::string>{"3", "4"}));
  EXPECT_FALSE(small.segments().has_value());

  auto large = store_without_graph(101);
  ASSERT_TRUE(large.needs_index_rebuild());
  ASSERT_TRUE(large.rebuild_index());
  EXPECT_EQ(large.segments()->len(), 101u);
  EXPECT_EQ(ids_of(large.search(std::vector<float>{7, 1}, 1, {})), (std::vector<std::string>{"7"}));
}

TEST(StoreWrites, UpdatesOfRecordsWithoutAGraphBuildNoSegments) {
  auto store = store_without_graph(5);
  const std::vector<float> update{0.5f, 1};
  std::vector<BatchItem> updates{{"0", update, Json::object()}};
  ASSERT_TRUE(store.set_batch(std::move(updates)));
  EXPECT_FALSE(store.segments().has_value());
  const std::vector<float> fresh{100, 1};
  std::vector<BatchItem> inserts{{"new", fresh, Json::object()}};
  ASSERT_TRUE(store.set_batch(std::move(inserts)));
  ASSERT_TRUE(store.segments().has_value());
  EXPECT_EQ(store.segments()->len(), 6u);  // the first graph covers the others too
  EXPECT_EQ(store.search(std::vector<float>{2, 1}, 6, {})->size(), 6u);
}

}  // namespace
}  // namespace vellox
