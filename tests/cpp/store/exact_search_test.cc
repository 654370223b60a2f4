#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

std::vector<Slot> slots_of(const std::vector<SlotDistance>& hits) {
  std::vector<Slot> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

TEST(ExactSearch, EmptyStoreAndLargeK) {
  RecordStore table(2);
  const std::vector<float> q{0, 0};
  EXPECT_TRUE(brute_force_search(table, q, 5, Metric::L2).empty());
  ASSERT_TRUE(table.set("far", std::vector<float>{3, 4}, std::nullopt));
  ASSERT_TRUE(table.set("near", std::vector<float>{1, 0}, std::nullopt));
  const auto hits = brute_force_search(table, q, 100, Metric::L2);
  EXPECT_EQ(slots_of(hits), (std::vector<Slot>{1, 0}));
  EXPECT_EQ(hits[1].distance, 5.0f);
}

TEST(ExactSearch, ZeroQueryUnderCosineKeepsSlotOrder) {
  RecordStore table(2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(table.set(std::to_string(i), std::vector<float>{1.0f + i, 1}, std::nullopt));
  }
  const std::vector<float> zero{0, 0};
  const auto hits = brute_force_search(table, zero, 4, Metric::Cosine);
  EXPECT_EQ(slots_of(hits), (std::vector<Slot>{0, 1, 2, 3}));
  for (const auto& h : hits) EXPECT_TRUE(std::isnan(h.distance));
}

TEST(ExactSearch, NanDistancesSortLastAndInnerProductRanksLargestFirst) {
  RecordStore table(2);
  ASSERT_TRUE(table.set("zero", std::vector<float>{0, 0}, std::nullopt));
  ASSERT_TRUE(table.set("small", std::vector<float>{1, 0}, std::nullopt));
  ASSERT_TRUE(table.set("big", std::vector<float>{5, 0}, std::nullopt));
  const std::vector<float> q{1, 0};
  EXPECT_EQ(slots_of(brute_force_search(table, q, 3, Metric::Cosine)).back(), 0u);
  const auto ip = brute_force_search(table, q, 3, Metric::InnerProduct);
  EXPECT_EQ(slots_of(ip), (std::vector<Slot>{2, 1, 0}));
  EXPECT_EQ(ip[0].distance, -5.0f);
}

// Near the float limit the dot product overflows to inf - inf, a NaN whose
// sign bit is set; it still sorts after every number, as on the graph path.
TEST(ExactSearch, OverflowNanSortsLastWhateverItsSign) {
  RecordStore table(2);
  ASSERT_TRUE(table.set("huge", std::vector<float>{3e38f, -3e38f}, std::nullopt));
  ASSERT_TRUE(table.set("a", std::vector<float>{1, 2}, std::nullopt));
  ASSERT_TRUE(table.set("b", std::vector<float>{2, 1}, std::nullopt));
  ASSERT_TRUE(table.set("c", std::vector<float>{1, 1}, std::nullopt));
  ASSERT_TRUE(table.set("d", std::vector<float>{2, 2}, std::nullopt));
  const std::vector<float> q{2, 2};
  for (const Metric metric : {Metric::Cosine, Metric::InnerProduct}) {
    for (const size_t k : {1u, 5u}) {  // the heap and the full sort
      const auto hits = brute_force_search(table, q, k, metric);
      ASSERT_EQ(hits.size(), k);
      EXPECT_NE(hits[0].slot, 0u);
      EXPECT_TRUE(k == 1 || (hits[4].slot == 0 && std::isnan(hits[4].distance)));
    }
  }
}

// The selection path (4k < n) and the full sort must keep the same hits.
TEST(ExactSearch, SelectionAgreesWithFullSort) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(0, 3);  // many ties on purpose
  RecordStore table(2);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(table.set(std::to_string(i),
                          std::vector<float>{float(coord(rng)), float(coord(rng))}, std::nullopt));
  }
  ASSERT_TRUE(table.remove("3"));
  const std::vector<float> q{1, 2};
  const auto all = brute_force_search(table, q, 1000, Metric::L2);
  ASSERT_EQ(all.size(), 99u);
  for (size_t k : {1, 10, 24, 25, 30}) {
    const auto top = brute_force_search(table, q, k, Metric::L2);
    ASSERT_EQ(top.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(top[i].slot, all[i].slot) << "k=" << k;
  }
}

// Scoring a list of slots is the scan restricted to them: the same hits,
// distances and order, for every metric, whether the list holds runs of
// neighbouring slots, gaps or slots out of order, and whatever k.
TEST(ExactSearch, ScoringASlotListIsTheScanOfThoseSlots) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(-3, 3);  // ties and zero vectors on purpose
  RecordStore table(3);
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(table.set(
        std::to_string(i),
        std::vector<float>{float(coord(rng)), float(coord(rng)), float(coord(rng))}, std::nullopt));
  }
  std::vector<Slot> slots;
  for (Slot s = 0; s < 700; ++s) {
    if (s % 7 != 3 && (s < 100 || s > 400)) slots.push_back(s);  // runs over 256, and gaps
  }
  std::shuffle(slots.begin() + 50, slots.end(), rng);
  const auto listed = [&](Slot s) {
    return std::find(slots.begin(), slots.end(), s) != slots.end();
  };
  const std::vector<float> q{1, -2, 0.5f};
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (const size_t k : {1u, 10u, 200u, 1000u}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(metric) << " k=" << k);
      const auto scored = score_slots(table, q, k, metric, slots);
      const auto scanned = brute_force_search_accepting(table, q, k, metric, listed);
      ASSERT_EQ(scored.size(), std::min(k, slots.size()));
      ASSERT_EQ(scored.size(), scanned.size());
      for (size_t i = 0; i < scored.size(); ++i) {
        EXPECT_EQ(scored[i].slot, scanned[i].slot) << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(scored[i].distance),
                  std::bit_cast<uint32_t>(scanned[i].distance))
            << i;
      }
    }
  }
}

// A short graph answer is completed from the exact scan: dead and repeated
// slots go, the nearest records not yet listed come in, and the result is
// one ascending list of distinct records, min(k, live) long.
TEST(ExactSearch, TopUpCompletesAShortAnswer) {
  RecordStore table(1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(table.set(std::to_string(i), std::vector<float>{float(i)}, std::nullopt));
  }
  ASSERT_TRUE(table.remove("1"));
  const std::vector<float> q{0};
  // A graph that found 4 and 2 (and the dead 1, and 4 twice) but missed 0.
  const std::vector<SlotDistance> graph{{1, 1.0f}, {2, 2.0f}, {4, 4.0f}, {4, 4.0f}};
  const auto all = [](Slot) { return true; };
  const auto not_three = [](Slot slot) { return slot != 3; };
  struct Case {
    size_t k;
    bool skip_three;  // a filter that rejects slot 3
    std::vector<Slot> expected;
  };
  const Case cases[] = {
      {2, false, {2, 4}},                   // long enough once cleaned: nothing added
      {4, false, {0, 2, 3, 4}},             // 0 and 3 come in, in distance order
      {100, false, {0, 2, 3, 4, 5, 6, 7}},  // every live record once
      {4, true, {0, 2, 4, 5}},              // only records the filter selects come in
      {100, true, {0, 2, 4, 5, 6, 7}},      // every selected live record once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    std::vector<SlotDistance> pairs = graph;
    if (c.skip_three) {
      top_up_from_exact_scan(table, q, c.k, Metric::L2, pairs, not_three);
    } else {
      top_up_from_exact_scan(table, q, c.k, Metric::L2, pairs, all);
    }
    EXPECT_EQ(slots_of(pairs), c.expected);
    for (const SlotDistance& pair : pairs) EXPECT_EQ(pair.distance, float(pair.slot));
  }
}

TEST(ExactSearch, HugeKDoesNotOverflow) {
  RecordStore table(1);
  ASSERT_TRUE(table.set("a", std::vector<float>{1}, std::nullopt));
  const std::vector<float> q{0};
  EXPECT_EQ(brute_force_search(table, q, SIZE_MAX, Metric::L2).size(), 1u);
}

TEST(VectorStore, QueryDimensionIsCheckedBeforeSearching) {
  auto store = VectorStore::build_with_options(VectorStoreOptions{}.with_dimensions(3));
  ASSERT_TRUE(store);
  const std::vector<float> q{1, 2};
  EXPECT_EQ(store->search(q, 1, {}).error().message(),
            "Query dimension mismatch: expected 3, got 2");
  ASSERT_TRUE(store->records().set("a", std::vector<float>{1, 2, 3}, std::nullopt));
  auto result = store->search(q, 1, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Query dimension mismatch: expected 3, got 2");
}

TEST(VectorStore, ResultsCarryIdsAndDefaultMetadata) {
  auto store = VectorStore::build_with_options(VectorStoreOptions{}.with_dimensions(2));
  ASSERT_TRUE(store->records().set("a", std::vector<float>{0, 1}, std::nullopt));
  const auto results = *store->search(std::vector<float>{0, 1}, 1, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "a");
  EXPECT_EQ(results[0].distance, 0.0f);
  EXPECT_EQ(results[0].metadata, std::nullopt);
  const StoreInfo info = store->info();
  EXPECT_EQ(info.vector_bytes, 8u);
  EXPECT_EQ(info.segment_capacity, 100000u);
  EXPECT_EQ(info.hnsw_m, 16u);
}

}  // namespace
}  // namespace vellox
