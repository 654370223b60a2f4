/*
 * Tests SegmentManager, which inserts vectors under caller-chosen store slots into a mutable HNSW
 * segment. When that segment is full it is frozen, and searches cover the frozen and mutable
 * segments together, passing each slot through a caller predicate. The helpers build 4-d managers
 * from seeded random vectors with slots 100 + i. Other tests build graphs in bulk, add frozen
 * graphs directly, quantize, renumber nodes for locality and merge frozen segments. Throughout,
 * every hit and every predicate call must carry the slot of its own vector.
 */
#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/segments/segment_manager.h"

namespace vellox {
namespace {

// Only dimensions and capacity are set; every other field keeps its default.
SegmentConfig config_with_capacity(size_t capacity) {
  SegmentConfig config;
  config.dimensions = 4;
  config.segment_capacity = capacity;
  return config;
}

// Each coordinate is uniform in [-1, 1) with a fixed seed, so the data can be reproduced, and
// different seeds give unrelated sets.
std::vector<std::vector<float>> random_vectors(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(4));
  for (auto& v : out)
    for (auto& x : v) x = uniform(rng);
  return out;
}

// Inserts vector i with slot 100 + i, so a hit's slot minus 100 is the index of its vector.
// Inserts that go past capacity freeze segments along the way.
SegmentManager filled_manager(size_t capacity, const std::vector<std::vector<float>>& vectors) {
  auto manager = SegmentManager::create(config_with_capacity(capacity));
  EXPECT_TRUE(manager);
  for (size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_TRUE(manager->insert_with_slot(vectors[i], static_cast<uint32_t>(100 + i)));
  }
  return std::move(*manager);
}

// Admits every slot, for searches where filtering is not under test.
const auto kAcceptAll = [](uint32_t) { return true; };

// With capacity 10 the tenth insert fills the mutable segment, but freezing waits for the eleventh
// insert. That leaves 10 vectors frozen and 1 mutable.
TEST(SegmentManager, FullMutableSegmentFreezesOnTheNextInsert) {
  const auto vectors = random_vectors(11, 1);
  SegmentManager manager = filled_manager(10, vectors);
  EXPECT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(manager.mutable_len(), 1u);
  EXPECT_EQ(manager.len(), 11u);

  // A frozen hit carries the store slot written at freeze time.
  auto hits = manager.search(vectors[3], 1, 10, kAcceptAll);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 103u);
  EXPECT_EQ(hits[0].id, 103u);
  EXPECT_EQ(hits[0].distance, 0.0f);
}

TEST(SegmentManager, SequentialAndParallelFrozenSearchesMergeAlike) {
  const auto vectors = random_vectors(31, 2);
  // With 31 vectors, capacity 10 freezes three segments and capacity 5 freezes six, each leaving
  // one mutable vector.
  SegmentManager three = filled_manager(10, vectors);  // 3 frozen, searched in turn
  SegmentManager six = filled_manager(5, vectors);     // 6 frozen, searched on the pool
  ASSERT_EQ(three.frozen_count(), 3u);
  ASSERT_EQ(six.frozen_count(), 6u);
  // k equals the total count, so every vector comes back, and the two merged orders must agree hit
  // by hit, distance included.
  auto a = three.search(vectors[0], 31, 64, kAcceptAll);
  auto b = six.search(vectors[0], 31, 64, kAcceptAll);
  ASSERT_EQ(a.size(), 31u);
  ASSERT_EQ(b.size(), 31u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].slot, b[i].slot) << i;
    EXPECT_EQ(a[i].distance, b[i].distance) << i;
  }
}

TEST(SegmentManager, RejectedSlotsNeverTakeResultPlaces) {
  const auto vectors = random_vectors(200, 3);
  SegmentManager manager = filled_manager(60, vectors);
  // Only odd slots pass. Even slots must be dropped before they take a result place, so ten odd
  // hits still come back from 200 vectors spread over several segments.
  auto hits = manager.search(vectors[0], 10, 50, [](uint32_t slot) { return slot % 2 == 1; });
  EXPECT_EQ(hits.size(), 10u);
  for (const auto& hit : hits) EXPECT_EQ(hit.slot % 2, 1u);
}

// Each node's slot reaches the predicate and the hit, whether a segment's
// slots run on one after another (mapped by an addition) or not (read per
// node), in the frozen segment and the mutable one alike.
TEST(SegmentManager, PredicatesAndHitsSeeEveryNodesOwnSlot) {
  const auto vectors = random_vectors(30, 6);
  // consecutive gives one unbroken run of slots. gapped never runs on. broken_at_25 breaks the run
  // inside the mutable segment, whose slots are 20 to 24 and then 1025 to 1029.
  const auto consecutive = [](uint32_t i) { return 100 + i; };
  const auto gapped = [](uint32_t i) { return 2 * i; };
  const auto broken_at_25 = [](uint32_t i) { return i < 25 ? i : 1000 + i; };
  const std::vector<std::function<uint32_t(uint32_t)>> layouts{consecutive, gapped, broken_at_25};
  for (size_t layout = 0; layout < layouts.size(); ++layout) {
    SCOPED_TRACE(layout);
    auto manager = SegmentManager::create(config_with_capacity(20));  // 20 frozen, 10 mutable
    ASSERT_TRUE(manager);
    for (uint32_t i = 0; i < vectors.size(); ++i) {
      ASSERT_TRUE(manager->insert_with_slot(vectors[i], layouts[layout](i)));
    }
    ASSERT_EQ(manager->frozen_count(), 1u);
    for (uint32_t i = 0; i < vectors.size(); ++i) {
      const uint32_t slot = layouts[layout](i);
      // Admits exactly one slot, so a node mapped to the wrong slot is either filtered out or
      // reported under another slot, and the assertions catch both cases.
      const auto only = [slot](uint32_t s) { return s == slot; };
      for (const bool filtered : {false, true}) {
        auto hits = filtered ? manager->filtered_walk(vectors[i], 1, 10, 80, only)
                             : manager->search(vectors[i], 1, 10, only);
        ASSERT_EQ(hits.size(), 1u) << i;
        EXPECT_EQ(hits[0].slot, slot) << i;
        EXPECT_EQ(hits[0].distance, 0.0f) << i;
      }
    }
  }
}

TEST(SegmentManager, AnEmptyManagerFindsNothingAndFreezesNothing) {
  auto manager = SegmentManager::create(config_with_capacity(10));
  ASSERT_TRUE(manager);
  const std::vector<float> query(4, 0.0f);
  EXPECT_TRUE(manager->search(query, 1, 10, kAcceptAll).empty());
  EXPECT_TRUE(manager->post_filtered(query, 1, 10, 10, kAcceptAll).empty());
  EXPECT_TRUE(manager->freeze_mutable());
  EXPECT_EQ(manager->frozen_count(), 0u);  // an empty segment is dropped, not frozen
}

TEST(SegmentManager, ParallelBuildAndAddedFrozenGraphsKeepTheirSlots) {
  const auto vectors = random_vectors(50, 4);
  std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 50; ++i) slots.push_back(1000 + i);
  auto manager = SegmentManager::build_parallel_with_slots(config_with_capacity(10), views, slots);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->mutable_len(), 50u);  // a built graph is not split by capacity
  // A second graph over the first five vectors, added with slots 7 to 11. vectors[2] now exists
  // twice: as slot 1002 in the bulk segment and as slot 9 in the added frozen segment.
  auto index = hnsw::HNSWIndex::build_parallel(4, manager->config().params, Metric::L2, false,
                                               std::span(views).first(5));
  ASSERT_TRUE(index);
  const std::vector<uint32_t> batch_slots{7, 8, 9, 10, 11};
  manager->add_frozen_from_index(std::move(*index), batch_slots);
  auto hits = manager->search(vectors[2], 2, 20, kAcceptAll);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].distance, 0.0f);
  // Both copies sit at distance 0, so their order is not fixed and only the set of slots is
  // compared.
  EXPECT_EQ(std::min(hits[0].slot, hits[1].slot), 9u);
  EXPECT_EQ(std::max(hits[0].slot, hits[1].slot), 1002u);
}

// A quantized segment frozen before its 256th vector (by the manager, or
// built by a batch and added) is trained on the vectors it holds, so every
// frozen quantized segment holds codes; its hits still carry store slots.
TEST(SegmentManager, FreezingASmallQuantizedSegmentTrainsIt) {
  // Capacity 1000 keeps all 100 vectors in one segment, fewer than the 256 that training would
  // otherwise wait for.
  SegmentConfig config = config_with_capacity(1000);
  config.quantization = true;
  const auto vectors = random_vectors(100, 6);
  std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 100; ++i) slots.push_back(100 + i);

  auto mutable_segment = MutableSegment::create(config);
  ASSERT_TRUE(mutable_segment);
  for (size_t i = 0; i < views.size(); ++i) {
    ASSERT_TRUE(mutable_segment->insert_with_slot(views[i], slots[i]));
  }
  auto built = hnsw::HNSWIndex::build_parallel(4, config.params, Metric::L2, true, views);
  ASSERT_TRUE(built);
  // One source grows by inserts and the other is built in bulk. Both start untrained, and each is
  // moved into FrozenSegment::create exactly once.
  hnsw::HNSWIndex* sources[] = {&mutable_segment->index, &*built};
  for (hnsw::HNSWIndex* source : sources) {
    ASSERT_TRUE(source->storage().is_sq8());
    ASSERT_FALSE(source->storage().is_sq8_trained());
    const FrozenSegment frozen =
        FrozenSegment::create(std::move(*source), slots, 0, FrozenSegment::NodeOrder::Keep);
    EXPECT_TRUE(frozen.index.storage().is_sq8_trained());
    EXPECT_TRUE(frozen.index.storage().training_buffer().empty());
    const auto hits = frozen.index.search(vectors[3], 1, 20);
    ASSERT_EQ(hits.size(), 1u);
    // The slots list passed to create maps vectors[3] to slot 103.
    EXPECT_EQ(hits[0].slot, 103u);
  }

  // Through the manager: freezing keeps the hits searchable by slot.
  auto manager = SegmentManager::create(config);
  ASSERT_TRUE(manager);
  for (size_t i = 0; i < views.size(); ++i)
    ASSERT_TRUE(manager->insert_with_slot(views[i], slots[i]));
  ASSERT_TRUE(manager->freeze_mutable());
  ASSERT_EQ(manager->frozen_count(), 1u);
  const auto hits = manager->search(vectors[42], 1, 20, kAcceptAll);
  // hits[0] is read without a size check; vectors[42] was inserted with slot 142.
  EXPECT_EQ(hits[0].slot, 142u);
}

// Graphs large enough are renumbered for locality where they are built in
// bulk, frozen or merged. Every node still stands for its own vector's slot,
// in its slot word and in the segment's slot list, and the hits are those of
// the graph as built, slot for slot and bit for bit.
TEST(SegmentManager, RenumberedGraphsKeepEachNodeWithItsSlot) {
  // 500 past the threshold, so the locality renumbering applies.
  const size_t n = kLocalityOrderMinNodes + 500;
  const auto vectors = random_vectors(n, 12);
  std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  std::vector<uint32_t> slots;
  // Slots 7i + 3 never run on one after another, so each node's slot must be read per node, and
  // (slot - 3) / 7 gives back the vector index.
  for (uint32_t i = 0; i < n; ++i) slots.push_back(7 * i + 3);
  const auto vector_of_slot = [&](uint32_t slot) { return vectors[(slot - 3) / 7]; };
  // The slot list must be a permutation of the input slots, and for each node both its stored slot
  // word and its stored vector must match that node's entry in the list.
  const auto expect_nodes_match_slots = [&](const hnsw::HNSWIndex& index,
                                            std::span<const uint32_t> node_slots) {
    ASSERT_EQ(node_slots.size(), n);
    std::vector<uint32_t> sorted(node_slots.begin(), node_slots.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, slots);
    for (uint32_t node = 0; node < n; ++node) {
      ASSERT_EQ(index.storage().slot(node), node_slots[node]);
      const auto v = index.storage().vector(node);
      ASSERT_EQ(std::vector<float>(v.begin(), v.end()), vector_of_slot(node_slots[node]));
    }
  };

  SegmentConfig config = config_with_capacity(2 * n);
  auto built = SegmentManager::build_parallel_with_slots(config, views, slots);
  ASSERT_TRUE(built);
  const MutableSegment& bulk = built->mutable_segment();
  expect_nodes_match_slots(bulk.index, bulk.slots);
  // After renumbering, the list no longer follows input order, and no consecutive run is recorded
  // for it.
  EXPECT_NE(bulk.slots, slots) << "not renumbered";
  EXPECT_EQ(bulk.consecutive_from, std::nullopt);

  // The same graph frozen as it is and renumbered answers alike.
  auto graph = hnsw::HNSWIndex::build_parallel(4, config.params, Metric::L2, false, views);
  ASSERT_TRUE(graph);
  std::vector<uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0u);
  // Permuting with the identity gives a second copy of the same graph, since the first copy is
  // moved into kept.
  auto twin = graph->permuted(identity);
  const FrozenSegment kept =
      FrozenSegment::create(std::move(*graph), slots, 1, FrozenSegment::NodeOrder::Keep);
  const FrozenSegment ordered =
      FrozenSegment::create(std::move(twin), slots, 2, FrozenSegment::NodeOrder::Locality);
  EXPECT_EQ(kept.slots, slots);
  expect_nodes_match_slots(ordered.index, ordered.slots);
  EXPECT_NE(ordered.slots, slots) << "not renumbered";
  const auto queries = random_vectors(50, 13);
  for (const auto& query : queries) {
    const auto a = kept.index.search(query, 10, 40);
    const auto b = ordered.index.search(query, 10, 40);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].slot, b[i].slot);
      // Distances are compared as bit patterns, so renumbering may not change even their rounding.
      EXPECT_EQ(std::bit_cast<uint32_t>(a[i].distance), std::bit_cast<uint32_t>(b[i].distance));
    }
  }

  // Freezing the bulk-built segment after more inserts, then merging.
  SegmentManager manager = std::move(*built);
  const auto more = random_vectors(20, 14);
  for (uint32_t i = 0; i < more.size(); ++i) {
    // Each of the 20 extra vectors is inserted twice, under 1'000'000 + i before the freeze and
    // under 2'000'000 + i after it, so every search below must find two exact copies.
    ASSERT_TRUE(manager.insert_with_slot(more[i], 1'000'000 + i));
  }
  ASSERT_TRUE(manager.freeze_mutable());
  for (uint32_t i = 0; i < more.size(); ++i) {
    ASSERT_TRUE(manager.insert_with_slot(more[i], 2'000'000 + i));
  }
  // Gives the merge each slot's vector. Slots from one million up map into more by remainder,
  // which covers both batches, and all other slots invert 7i + 3.
  ASSERT_TRUE(manager.merge_all_frozen([&](uint32_t slot) -> std::span<const float> {
    if (slot >= 1'000'000) return more[slot % 1'000'000];
    return vectors[(slot - 3) / 7];
  }));
  ASSERT_EQ(manager.frozen_count(), 1u);
  const FrozenSegment& merged = *manager.frozen()[0];
  ASSERT_EQ(merged.index.len(), n + 2 * more.size());
  // After the merge, every node's slot word still agrees with the segment's slot list.
  for (uint32_t node = 0; node < merged.index.len(); ++node) {
    ASSERT_EQ(merged.index.storage().slot(node), merged.slots[node]);
  }
  for (uint32_t i = 0; i < more.size(); ++i) {
    const auto hits = manager.search(more[i], 2, 40, kAcceptAll);
    ASSERT_EQ(hits.size(), 2u);
    // The two copies tie at distance 0, so only the smaller and larger slot are compared.
    EXPECT_EQ(std::min(hits[0].slot, hits[1].slot), 1'000'000 + i);
    EXPECT_EQ(std::max(hits[0].slot, hits[1].slot), 2'000'000 + i);
  }
}

}  // namespace
}  // namespace vellox
