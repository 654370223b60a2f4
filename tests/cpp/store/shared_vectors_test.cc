// The record table reads graphed vectors from the graphs' node records. Through
// every change to the graphs (built, grown, frozen, merged, reopened from
// segment files) `get` and the exact scans must see the floats that were
// written, bit for bit.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/common/mem_fs.h"
#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr size_t kDim = 8;
using Expected = std::map<std::string, Vector>;

// Random vectors with the awkward values a copy must keep: negative zero,
// denormals and the largest finite floats.
Vector vector_for(std::mt19937& rng) {
  static const float kAwkward[] = {-0.0f, std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::max() / 4,
                                   std::numeric_limits<float>::min()};
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Vector v(kDim);
  for (auto& x : v) x = uniform(rng);
  v[rng() % kDim] = kAwkward[rng() % std::size(kAwkward)];
  return v;
}

// Plain random vectors, for checks of nearest neighbours (the awkward values
// overflow distances to ties).
Vector plain_vector_for(std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Vector v(kDim);
  for (auto& x : v) x = uniform(rng);
  return v;
}

using MakeVector = Vector (*)(std::mt19937&);

void write_batch(VectorStore& store, Expected& expected, std::mt19937& rng, int from, int to,
                 MakeVector make = vector_for) {
  std::vector<Vector> vectors;
  vectors.reserve(static_cast<size_t>(to - from));
  std::vector<BatchItem> items;
  for (int i = from; i < to; ++i) {
    vectors.push_back(make(rng));
    items.push_back({fmt::format("r{}", i), vectors.back(), Json::object()});
    expected[items.back().id] = vectors.back();
  }
  ASSERT_TRUE(store.set_batch(std::move(items)));
}

void write_one(VectorStore& store, Expected& expected, std::mt19937& rng, int i,
               MakeVector make = vector_for) {
  const Vector v = make(rng);
  ASSERT_TRUE(store.set(fmt::format("r{}", i), v, Json{{"i", i}}));
  expected[fmt::format("r{}", i)] = v;
}

void remove(VectorStore& store, Expected& expected, std::vector<std::string> ids) {
  for (const auto& id : ids) expected.erase(id);
  ASSERT_TRUE(store.delete_batch(ids));
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Every record reads back bit for bit, graphed records of float stores from
// a graph, and exact scans answer exactly as over a table holding its own
// copy of every vector in the same slots.
void expect_records(const VectorStore& store, const Expected& expected, const char* step) {
  SCOPED_TRACE(step);
  const RecordStore& records = store.records();
  ASSERT_EQ(store.len(), expected.size());
  for (const auto& [id, v] : expected) {
    const auto got = store.get(id);
    ASSERT_TRUE(got) << id;
    EXPECT_TRUE(same_bits(got->first, v)) << id;
    const bool shares = !store.segments()->config().quantization;
    EXPECT_EQ(records.is_shared(*records.get_slot(id)), shares) << id;
  }

  std::vector<std::optional<Record>> slots(records.slot_count());
  for (Slot slot = 0; slot < slots.size(); ++slot) slots[slot] = records.get_by_slot(slot);
  const RecordStore own = RecordStore::from_snapshot(slots, records.deleted(), kDim);
  std::mt19937 rng(99);
  const auto same_hits = [](const std::vector<SlotDistance>& a,
                            const std::vector<SlotDistance>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].slot != b[i].slot || std::memcmp(&a[i].distance, &b[i].distance, 4) != 0) {
        return false;
      }
    }
    return true;
  };
  const auto some_slots = [](Slot slot) { return slot % 3 != 1; };
  for (int q = 0; q < 3; ++q) {
    const Vector query = vector_for(rng);
    // k = 7 selects through the bounded heap, k = all sorts every hit.
    for (const size_t k : {size_t{7}, records.len()}) {
      EXPECT_TRUE(same_hits(brute_force_search(records, query, k, store.metric()),
                            brute_force_search(own, query, k, store.metric())));
      EXPECT_TRUE(
          same_hits(brute_force_search_accepting(records, query, k, store.metric(), some_slots),
                    brute_force_search_accepting(own, query, k, store.metric(), some_slots)));
    }
  }
}

struct Case {
  Metric metric;
  bool quantization;

  VectorStoreOptions options() const {
    VectorStoreOptions options;
    options.dimensions = kDim;
    options.metric = metric;
    options.quantization = quantization;
    return options;
  }
};

const Case kCases[] = {{Metric::L2, false},
                       {Metric::Cosine, false},
                       {Metric::InnerProduct, false},
                       {Metric::L2, true}};

TEST(SharedVectors, GetAndExactScansKeepTheWrittenFloatsThroughGraphChanges) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << metric_name(c.metric) << " quantized " << c.quantization);
    const VectorStoreOptions options = c.options();
    auto store = VectorStore::build_with_options(options);
    ASSERT_TRUE(store);
    std::mt19937 rng(7);
    Expected expected;

    write_batch(*store, expected, rng, 0, 300);
    expect_records(*store, expected, "graph built over one batch");
    // Single writes grow the mutable graph's block past its first size.
    for (int i = 300; i < 700; ++i) write_one(*store, expected, rng, i);
    expect_records(*store, expected, "mutable graph grown");
    write_batch(*store, expected, rng, 700, 900);
    write_batch(*store, expected, rng, 900, 1000);
    expect_records(*store, expected, "batches as frozen segments");
    // Replaced and deleted graphed records stay in the graphs as dead nodes.
    for (int i = 0; i < 1000; i += 37) write_one(*store, expected, rng, i);
    remove(*store, expected, {"r1", "r301", "r701", "r901", "r5"});
    expect_records(*store, expected, "replaced and deleted");
    ASSERT_TRUE(store->optimize());
    EXPECT_EQ(store->segments()->frozen_count(), 1u);
    expect_records(*store, expected, "merged");
    for (int i = 1000; i < 1010; ++i) write_one(*store, expected, rng, i);
    remove(*store, expected, {"r1000", "r2"});
    expect_records(*store, expected, "written after the merge");
  }
}

TEST(SharedVectors, ReopenedStoresReadTheVectorsOfTheirSegmentFiles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << metric_name(c.metric) << " quantized " << c.quantization);
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/db"));
    const VectorStoreOptions options = c.options();
    std::mt19937 rng(11);
    Expected expected;
    {
      auto store = VectorStore::open_with_options("/db/x", options, fs);
      ASSERT_TRUE(store);
      write_batch(*store, expected, rng, 0, 300);
      write_batch(*store, expected, rng, 300, 400);
      for (int i = 0; i < 400; i += 41) write_one(*store, expected, rng, i);
      remove(*store, expected, {"r3", "r303"});
      ASSERT_TRUE(store->flush());
      // Logged after the flush: replayed, then inserted into the loaded graphs.
      for (int i = 400; i < 420; ++i) write_one(*store, expected, rng, i);
    }
    {
      auto store = VectorStore::open_with_options("/db/x", options, fs);
      ASSERT_TRUE(store);
      EXPECT_GE(store->segments()->frozen_count(), 1u);
      expect_records(*store, expected, "reopened");
      ASSERT_TRUE(store->optimize());
      remove(*store, expected, {"r4"});
      ASSERT_TRUE(store->flush());
    }
    auto store = VectorStore::open_with_options("/db/x", options, fs);
    ASSERT_TRUE(store);
    expect_records(*store, expected, "merged and reopened");
  }
}

// Graphs large enough are renumbered for locality where they are built in
// bulk, frozen or merged; the record table is pointed at the renumbered
// records. Reads stay bit for bit through every step and a reopen, and the
// graphs still find the exact nearest records.
TEST(SharedVectors, RenumberedGraphsKeepTheWrittenFloatsAndFindTheNearest) {
  const int n = static_cast<int>(kLocalityOrderMinNodes) + 300;
  const auto expect_nearest = [](const VectorStore& store, const char* step) {
    SCOPED_TRACE(step);
    std::mt19937 rng(5);
    size_t found = 0;
    size_t wanted = 0;
    for (int q = 0; q < 20; ++q) {
      const Vector query = plain_vector_for(rng);
      const auto exact = brute_force_search(store.records(), query, 10, store.metric());
      const auto hits = store.search(query, 10, SearchOptions{.ef = 400});
      ASSERT_TRUE(hits);
      for (const SlotDistance& want : exact) {
        const std::string& id = store.records().entry(want.slot).id;
        found += std::count_if(hits->begin(), hits->end(),
                               [&](const SearchResult& hit) { return hit.id == id; });
      }
      wanted += exact.size();
    }
    EXPECT_GE(static_cast<double>(found), 0.99 * static_cast<double>(wanted));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << metric_name(c.metric) << " quantized " << c.quantization);
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/db"));
    const VectorStoreOptions options = c.options();
    std::mt19937 rng(17);
    Expected expected;
    {
      auto store = VectorStore::open_with_options("/db/x", options, fs);
      ASSERT_TRUE(store);
      write_batch(*store, expected, rng, 0, n, plain_vector_for);
      const MutableSegment& bulk = store->segments()->mutable_segment();
      ASSERT_EQ(bulk.index.len(), static_cast<size_t>(n));
      EXPECT_EQ(bulk.consecutive_from, std::nullopt) << "not renumbered";
      expect_records(*store, expected, "built in bulk");
      expect_nearest(*store, "built in bulk");
      for (int i = 0; i < 30; ++i) write_one(*store, expected, rng, n + i, plain_vector_for);
      write_batch(*store, expected, rng, n + 30, 2 * n, plain_vector_for);
      expect_records(*store, expected, "a batch as a frozen segment");
      remove(*store, expected, {"r1", "r7", fmt::format("r{}", n + 40)});
      ASSERT_TRUE(store->flush());
      expect_records(*store, expected, "frozen and saved");
    }
    {
      auto store = VectorStore::open_with_options("/db/x", options, fs);
      ASSERT_TRUE(store);
      expect_records(*store, expected, "reopened");
      expect_nearest(*store, "reopened");
      ASSERT_TRUE(store->optimize());
      EXPECT_EQ(store->segments()->frozen_count(), 1u);
      expect_records(*store, expected, "merged");
      expect_nearest(*store, "merged");
      ASSERT_TRUE(store->flush());
    }
    auto store = VectorStore::open_with_options("/db/x", options, fs);
    ASSERT_TRUE(store);
    expect_records(*store, expected, "merged and reopened");
    expect_nearest(*store, "merged and reopened");
  }
}

}  // namespace
}  // namespace vellox
