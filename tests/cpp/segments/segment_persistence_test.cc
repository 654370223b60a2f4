// The segments directory (manifest, leftovers, staged merges) and the merge
// policy with its background merges.
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_scheduler_observer.h>

#include "testing/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/common/worker_pool.h"
#include "vellox/segments/segment_manager.h"
#include "vellox/segments/segment_manifest.h"

namespace vellox {
namespace {

constexpr const char* kDir = "/db.segments";

SegmentConfig config4() {
  SegmentConfig config;
  config.dimensions = 4;
  config.params.m = 4;
  config.params.ef_construction = 16;
  return config;
}

std::vector<float> vector_for(uint32_t slot) {
  std::mt19937 rng(slot);
  std::normal_distribution<float> normal;
  return {normal(rng), normal(rng), normal(rng), normal(rng)};
}

// Adds one frozen segment per size, with consecutive slots from `first`.
uint32_t add_segments(SegmentManager& manager, std::vector<size_t> sizes, uint32_t first = 0) {
  for (const size_t size : sizes) {
    std::vector<std::vector<float>> owned;
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < size; ++i) {
      owned.push_back(vector_for(first));
      slots.push_back(first++);
    }
    std::vector<std::span<const float>> views(owned.begin(), owned.end());
    auto index =
        hnsw::HNSWIndex::build_parallel(4, manager.config().params, Metric::L2, false, views);
    EXPECT_TRUE(index);
    manager.add_frozen_from_index(std::move(*index), slots);
  }
  return first;
}

SegmentManager manager_with(MergePolicy policy) {
  return std::move(*SegmentManager::create(config4())).with_merge_policy(policy);
}

std::vector<uint64_t> ids_of(const SegmentManager& manager) {
  std::vector<uint64_t> ids;
  for (const auto& segment : manager.frozen()) ids.push_back(segment->id);
  return ids;
}

std::vector<uint32_t> sorted_slots(const SegmentManager& manager) {
  std::vector<uint32_t> slots;
  for (const auto& segment : manager.frozen()) {
    slots.insert(slots.end(), segment->slots.begin(), segment->slots.end());
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

// The full-precision vectors merge_all_frozen asks for, kept alive here.
struct HeldVectors {
  std::deque<std::vector<float>> held;
  SegmentManager::VectorOfSlot lookup() {
    return [this](uint32_t slot) {
      return std::span<const float>(held.emplace_back(vector_for(slot)));
    };
  }
};

std::vector<uint32_t> range(uint32_t n) {
  std::vector<uint32_t> out(n);
  std::iota(out.begin(), out.end(), 0u);
  return out;
}

TEST(MergePolicy, DecidesBySegmentCountTotalAndSizeRatio) {
  struct Case {
    std::vector<size_t> sizes;
    bool merge;
  };
  const MergePolicy defaults;
  for (const Case& c : std::vector<Case>{{{}, false},
                                         {{5000}, false},      // one segment never merges
                                         {{300, 200}, false},  // ratio 1.5, total below 1000
                                         {{900, 100}, true},   // ratio 9
                                         {{400, 100}, false},  // ratio exactly 4 is not above it
                                         {{600, 400}, true},   // total reaches 1000
                                         {{1, 1, 1, 1, 1, 1, 1, 1}, true},  // eight always merge
                                         {{1, 1, 1, 1, 1, 1, 1}, false}}) {
    EXPECT_EQ(defaults.should_merge(c.sizes), c.merge) << ::testing::PrintToString(c.sizes);
  }
  MergePolicy off;
  off.enabled = false;
  EXPECT_FALSE(off.should_merge(std::vector<size_t>(8, 1)));
}

TEST(SegmentManifest, MissingOrMistypedKeysTakeTheirDefaults) {
  struct Case {
    const char* json;
    std::function<bool(const SegmentManifest&)> holds;
  };
  const std::vector<Case> cases = {
      {"{}",
       [](const SegmentManifest& m) {
         return m.config.dimensions == 128 && m.config.metric == Metric::L2 &&
                m.config.segment_capacity == 100000 && m.config.params.m == 16 &&
                m.config.params.ef_construction == 100 && m.config.params.max_level == 8 &&
                !m.config.quantization && m.next_segment_id == 0 && m.generation == 0 &&
                m.segment_ids.empty() && m.merge_policy.max_segments == 8 &&
                m.merge_policy.min_vectors == 1000 && m.merge_policy.enabled;
       }},
      {R"({"distance_fn": "NegativeDotProduct"})",
       [](const SegmentManifest& m) { return m.config.metric == Metric::InnerProduct; }},
      {R"({"distance_fn": "Cosine", "dimensions": -3, "generation": 2.5})",
       [](const SegmentManifest& m) {
         return m.config.metric == Metric::Cosine && m.config.dimensions == 128 &&
                m.generation == 0;
       }},
      {R"({"distance_fn": "Manhattan"})",
       [](const SegmentManifest& m) { return m.config.metric == Metric::L2; }},
      {R"({"quantization_mode": "none", "use_quantization": true})",
       [](const SegmentManifest& m) { return m.config.quantization; }},
      {R"({"quantization_mode": "sq8", "use_quantization": false})",
       [](const SegmentManifest& m) { return m.config.quantization; }},
      {R"({"segment_ids": [3, "4", -1, 5, 6.0], "params": {"max_level": 257, "m": 8}})",
       [](const SegmentManifest& m) {
         return m.segment_ids == std::vector<uint64_t>{3, 5} && m.config.params.max_level == 1 &&
                m.config.params.m == 8 && m.config.params.ef_construction == 100;
       }},
      {R"({"merge_policy": {"min_vectors": 5, "size_ratio_threshold": 2, "enabled": 1}})",
       [](const SegmentManifest& m) {
         return m.merge_policy.min_vectors == 5 && m.merge_policy.size_ratio_threshold == 2.0f &&
                m.merge_policy.enabled && m.merge_policy.max_segments == 8;
       }},
      {R"({"merge_policy": [1, 2]})",
       [](const SegmentManifest& m) { return m.merge_policy.min_segments == 2; }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.holds(parse_manifest(Json::parse(c.json)))) << c.json;
}

TEST(SegmentManifest, IsWrittenSortedAndIndented) {
  SegmentManifest manifest;
  manifest.config = config4();
  manifest.generation = 3;
  manifest.next_segment_id = 5;
  manifest.segment_ids = {4};
  EXPECT_EQ(build_manifest(manifest), R"({
  "dimensions": 4,
  "distance_fn": "L2",
  "generation": 3,
  "merge_policy": {
    "enabled": true,
    "max_segments": 8,
    "min_segments": 2,
    "min_vectors": 1000,
    "size_ratio_threshold": 4.0
  },
  "next_segment_id": 5,
  "params": {
    "ef_construction": 16,
    "m": 4,
    "max_level": 8
  },
  "quantization_mode": "none",
  "segment_capacity": 100000,
  "segment_ids": [
    4
  ],
  "use_quantization": false
})");
  EXPECT_EQ(build_pending_merge({9, {1, 2}, 30}), R"({
  "merged_segment_id": 9,
  "source_ids": [
    1,
    2
  ],
  "total_vectors": 30
})");
}

MergePolicy never_merge() {
  MergePolicy policy;
  policy.enabled = false;
  return policy;
}

TEST(SegmentPersistence, SaveAndLoadGiveBackTheSegmentsAndRemoveLeftovers) {
  MemFs fs;
  SegmentManager manager = manager_with(never_merge());
  const uint32_t next = add_segments(manager, {30, 20});
  for (uint32_t slot = next; slot < next + 5; ++slot) {
    ASSERT_TRUE(manager.insert_with_slot(vector_for(slot), slot));
  }
  ASSERT_TRUE(fs.create_dirs(kDir));
  fs.set_contents(std::string(kDir) + "/segment_99.bin", {std::byte{1}});
  fs.set_contents(std::string(kDir) + "/segment_1.bin.tmp", {std::byte{1}});
  fs.set_contents(std::string(kDir) + "/segment_x.bin", {std::byte{1}});
  ASSERT_TRUE(manager.save(fs, kDir));
  EXPECT_EQ(manager.mutable_len(), 0u);  // saving freezes it
  EXPECT_EQ(manager.generation(), 1u);
  // Leftovers stay until the owner has recorded the generation.
  EXPECT_TRUE(*fs.exists(std::string(kDir) + "/segment_99.bin"));
  manager.remove_unlisted_files(fs, kDir);
  EXPECT_EQ(*fs.list_dir(kDir),
            (std::vector<std::string>{"manifest.json", "segment_0.bin", "segment_1.bin",
                                      "segment_2.bin", "segment_x.bin"}));
  auto loaded = SegmentManager::load_mmap(fs, kDir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(ids_of(*loaded), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(sorted_slots(*loaded), range(55));
  EXPECT_EQ(loaded->generation(), 1u);
  EXPECT_EQ(loaded->next_segment_id(), 3u);
  EXPECT_EQ(loaded->merge_policy().enabled, false);

  // A second save writes no segment file again; a lost one makes the load
  // fail instead of searching a partial index.
  ASSERT_TRUE(loaded->save(fs, kDir));
  EXPECT_EQ(loaded->generation(), 2u);
  ASSERT_TRUE(fs.remove(std::string(kDir) + "/segment_1.bin"));
  EXPECT_FALSE(SegmentManager::load_mmap(fs, kDir));
}

// A save stopped after any of its file operations, then a power loss: the
// directory loads as the generation before the save or the one it wrote,
// never as a manifest naming files that are not there.
TEST(SegmentPersistence, AnInterruptedSaveLeavesACompleteGeneration) {
  const auto run = [](FaultFs& fs, uint64_t stop_after) {
    SegmentManager manager = manager_with(never_merge());
    add_segments(manager, {30, 20});
    EXPECT_TRUE(manager.save(fs, kDir));
    manager.remove_unlisted_files(fs, kDir);
    add_segments(manager, {25}, 50);
    if (stop_after > 0) fs.stop_after(stop_after);
    const uint64_t before = fs.mutation_count();
    (void)manager.save(fs, kDir);
    return fs.mutation_count() - before;
  };
  MemFs counting_mem;
  FaultFs counting(counting_mem);
  const uint64_t total = run(counting, 0);
  ASSERT_GT(total, 4u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    MemFs mem;
    FaultFs fs(mem);
    run(fs, n);
    mem.crash(CrashMode::kPowerLoss);
    auto loaded = SegmentManager::load_mmap(mem, kDir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(sorted_slots(*loaded), range(loaded->generation() == 1 ? 50 : 75));
  }
}

TEST(SegmentPersistence, AFreshManagerNeverKeepsAStaleFileUnderAReusedId) {
  MemFs fs;
  SegmentManager old_manager = manager_with(never_merge());
  add_segments(old_manager, {10, 10}, 500);
  ASSERT_TRUE(old_manager.save(fs, kDir));
  ASSERT_TRUE(old_manager.save(fs, kDir));  // generation 2

  // A rebuilt index numbers its segments from 0 again.
  SegmentManager fresh = manager_with(never_merge());
  add_segments(fresh, {7, 3});
  ASSERT_TRUE(fresh.save(fs, kDir));
  EXPECT_EQ(fresh.generation(), 3u);  // above every generation the directory held
  auto loaded = SegmentManager::load_mmap(fs, kDir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(sorted_slots(*loaded), range(10));
}

TEST(SegmentPersistence, AStagedMergeIsInstalledOnlyOverExactlyItsSources) {
  for (const bool sources_loaded : {true, false}) {
    SCOPED_TRACE(sources_loaded);
    MemFs fs;
    SegmentManager manager = manager_with(never_merge());
    add_segments(manager, {40, 30});
    ASSERT_TRUE(manager.save(fs, kDir));
    // What a merge thread leaves when the process dies before installing
    // it: the merged segment and the marker.
    auto merged = merge_segments(manager.frozen(), Bitmap(), manager.config(), 2, worker_arena());
    ASSERT_TRUE(merged);
    ASSERT_TRUE((*merged)->save(fs, std::string(kDir) + "/segment_2.bin"));
    const std::vector<uint64_t> sources =
        sources_loaded ? std::vector<uint64_t>{0, 1} : std::vector<uint64_t>{0, 7};
    const std::string marker = build_pending_merge({2, sources, 70});
    fs.set_contents(
        std::string(kDir) + "/pending_merge.meta",
        std::vector<std::byte>(reinterpret_cast<const std::byte*>(marker.data()),
                               reinterpret_cast<const std::byte*>(marker.data()) + marker.size()));

    auto loaded = SegmentManager::load_mmap(fs, kDir);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*fs.exists(std::string(kDir) + "/pending_merge.meta"));
    EXPECT_EQ(sorted_slots(*loaded), range(70));
    if (sources_loaded) {
      EXPECT_EQ(ids_of(*loaded), (std::vector<uint64_t>{2}));
      EXPECT_EQ(loaded->next_segment_id(), 3u);
      // The sources' files go once the next save is recorded.
      ASSERT_TRUE(loaded->save(fs, kDir));
      EXPECT_TRUE(*fs.exists(std::string(kDir) + "/segment_0.bin"));
      loaded->remove_unlisted_files(fs, kDir);
      EXPECT_FALSE(*fs.exists(std::string(kDir) + "/segment_0.bin"));
      EXPECT_TRUE(*fs.exists(std::string(kDir) + "/segment_2.bin"));
    } else {
      EXPECT_EQ(ids_of(*loaded), (std::vector<uint64_t>{0, 1}));
      EXPECT_FALSE(*fs.exists(std::string(kDir) + "/segment_2.bin"));
    }
  }
}

TEST(BackgroundMerge, ReplacesItsSourcesAndKeepsLaterSegmentsAfterIt) {
  MemFs fs;  // the directory does not exist yet: the merge creates it
  MergePolicy policy;
  policy.min_segments = 4;
  SegmentManager manager = manager_with(policy);
  manager.set_pending_merge_dir(fs, kDir);
  uint32_t next = add_segments(manager, {60, 20, 20});
  EXPECT_FALSE(manager.has_pending_merge());
  next = add_segments(manager, {10}, next);  // four segments: a merge starts
  ASSERT_TRUE(manager.has_pending_merge());
  // Searches keep using the sources meanwhile; segments added while the
  // merge runs stay after it.
  auto hits = manager.search(vector_for(3), 1, 10, [](uint32_t) { return true; });
  EXPECT_EQ(hits[0].slot, 3u);
  next = add_segments(manager, {5, 6}, next);
  manager.drain_pending_merge();
  EXPECT_FALSE(manager.has_pending_merge());
  EXPECT_EQ(ids_of(manager), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(manager.frozen()[0]->index.len(), 110u);
  EXPECT_EQ(sorted_slots(manager), range(next));
  EXPECT_FALSE(*fs.exists(std::string(kDir) + "/pending_merge.meta"));
  EXPECT_TRUE(*fs.exists(std::string(kDir) + "/segment_4.bin"));

  HeldVectors vectors;
  auto merged = manager.merge_all_frozen(vectors.lookup());
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, next);
  EXPECT_EQ(manager.frozen_count(), 1u);
  EXPECT_EQ(sorted_slots(manager), range(next));
  EXPECT_EQ(*manager.merge_all_frozen(vectors.lookup()), 0u);  // one segment: nothing to merge
}

// Nodes whose records are gone (every seventh slot here) are left out of
// merged graphs: by a background merge (as they were when it started), by
// a synchronous one, and by a merge staged on disk that the loader completes.
// Only a graph extended by a merge keeps its own few dead nodes.
TEST(BackgroundMerge, MergedGraphsLeaveDeadNodesOut) {
  const auto live_below = [](uint32_t n, const Bitmap& dead) {
    std::vector<uint32_t> live;
    for (uint32_t slot = 0; slot < n; ++slot) {
      if (!dead.contains(slot)) live.push_back(slot);
    }
    return live;
  };
  MemFs fs;
  MergePolicy policy;
  policy.min_segments = 4;
  SegmentManager manager = manager_with(policy);
  manager.set_pending_merge_dir(fs, kDir);
  uint32_t next = add_segments(manager, {60, 20, 20});
  Bitmap dead;
  for (uint32_t slot = 0; slot < next; slot += 7) dead.add(slot);
  manager.mark_dead(dead);
  next = add_segments(manager, {10}, next);  // four segments: a merge starts
  ASSERT_TRUE(manager.has_pending_merge());
  manager.mark_dead(uint32_t{101});  // too late for the running merge
  manager.drain_pending_merge();
  EXPECT_EQ(manager.frozen()[0]->index.len(), live_below(next, dead).size());
  EXPECT_EQ(sorted_slots(manager), live_below(next, dead));

  // A staged merge is completed at load. This one extends the merged graph
  // above, whose single dead node (101) stays, and leaves out the dead nodes
  // of the segment added to it.
  dead.add(101);
  const uint32_t first_added = next;
  next = add_segments(manager, {20}, next);
  dead.add(first_added);
  ASSERT_TRUE(manager.save(fs, kDir));
  auto merged = merge_segments(manager.frozen(), dead, manager.config(), 20, worker_arena());
  ASSERT_TRUE(merged);
  ASSERT_TRUE((*merged)->save(fs, std::string(kDir) + "/segment_20.bin"));
  PendingMergeMarker marker{20, ids_of(manager), manager.len(), (*merged)->index.len()};
  const std::string text = build_pending_merge(marker);
  ASSERT_TRUE(
      replace_file(fs, std::string(kDir) + "/pending_merge.meta", std::as_bytes(std::span(text))));
  auto loaded = SegmentManager::load_mmap(fs, kDir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ids_of(*loaded), (std::vector<uint64_t>{20}));
  std::vector<uint32_t> kept = live_below(next, dead);
  kept.insert(std::ranges::lower_bound(kept, 101u), 101u);
  EXPECT_EQ(sorted_slots(*loaded), kept);

  // The synchronous merge of optimize() too.
  SegmentManager other = manager_with(never_merge());
  next = add_segments(other, {30, 30});
  other.mark_dead(dead);
  HeldVectors vectors;
  ASSERT_TRUE(other.merge_all_frozen(vectors.lookup()));
  EXPECT_EQ(sorted_slots(other), live_below(next, dead));
}

// A caller's own parallel build, issued while a merge runs, never runs the
// merge's work: merges build in an arena the caller's thread never joins.
TEST(BackgroundMerge, ACallersBuildNeverRunsTheMergesWork) {
  struct Entries : tbb::task_scheduler_observer {
    explicit Entries(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
      observe(true);
    }
    ~Entries() override { observe(false); }
    void on_scheduler_entry(bool) override {
      const std::lock_guard hold(mutex);
      threads.insert(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
  } merge_entries(merge_arena());

  MergePolicy policy;
  policy.min_vectors = 1;
  SegmentManager manager = manager_with(policy);
  uint32_t next = add_segments(manager, {20000});
  next = add_segments(manager, {20000}, next);  // a merge starts
  ASSERT_TRUE(manager.has_pending_merge());
  std::vector<std::vector<float>> batch;
  for (uint32_t i = 0; i < 2000; ++i) batch.push_back(vector_for(next + i));
  const std::vector<std::span<const float>> views(batch.begin(), batch.end());
  auto built = hnsw::HNSWIndex::build_parallel(4, manager.config().params, Metric::L2, false, views,
                                               &worker_arena());
  ASSERT_TRUE(built);
  manager.drain_pending_merge();
  const std::lock_guard hold(merge_entries.mutex);
  EXPECT_FALSE(merge_entries.threads.empty()) << "the merge built elsewhere";
  EXPECT_FALSE(merge_entries.threads.contains(std::this_thread::get_id()));
}

TEST(BackgroundMerge, DroppingAManagerEndsItsMerge) {
  MergePolicy policy;
  policy.min_vectors = 1;
  for (int round = 0; round < 3; ++round) {
    SegmentManager manager = manager_with(policy);
    add_segments(manager, {300, 300});
    EXPECT_TRUE(manager.has_pending_merge());
  }  // destroyed while merging: the merge is stopped and its thread joined
}

}  // namespace
}  // namespace vellox
