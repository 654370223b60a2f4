// Compaction in two steps: a graph prepared from the store as it was, and
// installed after other writes. The installed store holds exactly the live
// records, and its graph finds each at its own distance.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/store/exact_search.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

constexpr size_t kDim = 8;

Vector random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  Vector v(kDim);
  for (auto& x : v) x = normal(rng);
  return v;
}

std::map<std::string, Vector> contents(const VectorStore& store) {
  std::map<std::string, Vector> out;
  for (const Record& r : store.items()) out[r.id] = r.vector;
  return out;
}

// Every live record is found by a search for its own vector, at distance 0,
// and a wider search agrees with the exact distances.
void expect_graph_finds_every_record(const VectorStore& store) {
  ASSERT_TRUE(store.segments());
  for (const Record& r : store.items()) {
    auto hits = store.search(r.vector, 1, {});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].distance, 0.0f) << r.id;
  }
  const Vector query(kDim, 0.25f);
  const auto exact = slots_to_search_results(
      store.records(), brute_force_search(store.records(), query, 20, store.metric()));
  auto hits = store.search(query, 20, {});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), exact.size());
  for (size_t i = 0; i < exact.size(); ++i) {
    EXPECT_NEAR((*hits)[i].distance, exact[i].distance, 1e-4);
  }
}

struct Model {
  VectorStore store;
  std::map<std::string, Vector> records;
  std::mt19937 rng{5};

  void set(const std::string& id) {
    Vector v = random_vector(rng);
    ASSERT_TRUE(store.set(id, v, Json::object()));
    records[id] = v;
  }
  void remove(const std::string& id) {
    ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id}));
    records.erase(id);
  }
};

Model model_with(size_t n) {
  VectorStoreOptions options;
  options.dimensions = kDim;
  Model m{*VectorStore::build_with_options(options)};
  for (size_t i = 0; i < n; ++i) m.set(fmt::format("r{}", i));
  return m;
}

TEST(Compaction, WritesBetweenPreparingAndInstallingAreKept) {
  Model m = model_with(300);
  for (size_t i = 0; i < 300; i += 3) m.remove(fmt::format("r{}", i));
  auto prepared = m.store.prepare_compaction();
  ASSERT_TRUE(prepared);
  // In between: kept records deleted and replaced, new ones written.
  for (size_t i = 1; i < 60; i += 3) m.remove(fmt::format("r{}", i));
  for (size_t i = 2; i < 30; i += 3) m.set(fmt::format("r{}", i));
  for (size_t i = 0; i < 25; ++i) m.set(fmt::format("new{}", i));

  const size_t slots = m.store.records().slot_count();
  auto removed = m.store.compact(std::move(*prepared));
  ASSERT_TRUE(removed);
  // The slots dead when it was prepared go; those that died since stay
  // tombstones until the next compaction.
  EXPECT_EQ(*removed, 100u);
  EXPECT_EQ(m.store.records().slot_count(), slots - *removed);
  EXPECT_EQ(m.store.records().deleted_count(), 20u + 10u);
  EXPECT_EQ(contents(m.store), m.records);
  expect_graph_finds_every_record(m.store);

  EXPECT_EQ(*m.store.compact(), 30u);
  EXPECT_EQ(m.store.records().slot_count(), m.records.size());
  EXPECT_EQ(contents(m.store), m.records);
  expect_graph_finds_every_record(m.store);
}

TEST(Compaction, APreparedCompactionOfAnotherNumberingIsSetAside) {
  Model m = model_with(150);
  for (size_t i = 0; i < 150; i += 2) m.remove(fmt::format("r{}", i));
  auto stale = m.store.prepare_compaction();
  ASSERT_TRUE(stale);
  // Compacted meanwhile, then more deleted: the prepared numbering is gone.
  EXPECT_EQ(*m.store.compact(), 75u);
  for (size_t i = 1; i < 40; i += 2) m.remove(fmt::format("r{}", i));
  EXPECT_EQ(*m.store.compact(std::move(*stale)), 20u);
  EXPECT_EQ(m.store.records().deleted_count(), 0u);
  EXPECT_EQ(contents(m.store), m.records);
  expect_graph_finds_every_record(m.store);

  // Everything deleted: no graph, and the next write starts one.
  for (const auto& [id, v] : std::map(m.records)) m.remove(id);
  EXPECT_EQ(*m.store.compact(), 55u);
  EXPECT_EQ(m.store.records().slot_count(), 0u);
  EXPECT_FALSE(m.store.segments());
  m.set("again");
  expect_graph_finds_every_record(m.store);
}

}  // namespace
}  // namespace vellox
