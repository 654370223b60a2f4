// A graph renumbered for locality is the same graph under new node ids: its
// structure maps back to the original's under the permutation, and every
// search returns the same slots at the same distances (on data without
// ties, where the node-id tie-break never decides).
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "graph_test_util.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/node_order.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::rows;

constexpr size_t kDim = 24;

struct Case {
  Metric metric;
  bool quantized;
};

const Case kCases[] = {{Metric::L2, false},
                       {Metric::Cosine, false},
                       {Metric::InnerProduct, false},
                       {Metric::L2, true}};

HNSWParams params() { return HNSWParams{8, 64, 1.0f / std::log(8.0f), 42, 8}; }

// A graph of n nodes whose slot words are not the node ids, built on one
// thread so that every run checks the same graph.
HNSWIndex build(const Case& c, const std::vector<float>& data) {
  tbb::task_arena one_thread(1);
  auto index = HNSWIndex::build_parallel(kDim, params(), c.metric, c.quantized, rows(data, kDim),
                                         &one_thread);
  EXPECT_TRUE(index);
  for (uint32_t node = 0; node < index->len(); ++node) index->set_slot(node, 3 * node + 1);
  return std::move(*index);
}

std::vector<uint32_t> renamed(std::span<const uint32_t> ids, std::span<const uint32_t> new_id) {
  std::vector<uint32_t> out;
  for (const uint32_t id : ids) out.push_back(new_id[id]);
  return out;
}

void expect_same_bits(std::span<const std::byte> a, std::span<const std::byte> b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
}

// Node i of `copy` is node order[i] of `original`, with every list renamed.
void expect_permuted(const HNSWIndex& original, const HNSWIndex& copy,
                     std::span<const uint32_t> order) {
  const NodeStorage& a = original.storage();
  const NodeStorage& b = copy.storage();
  ASSERT_EQ(b.len(), a.len());
  std::vector<uint32_t> new_id(a.len());
  for (uint32_t i = 0; i < order.size(); ++i) new_id[order[i]] = i;
  ASSERT_TRUE(copy.entry_point());
  EXPECT_EQ(order[*copy.entry_point()], *original.entry_point());
  EXPECT_EQ(b.is_sq8_trained(), a.is_sq8_trained());
  EXPECT_EQ(b.upper_neighbors().size(), a.upper_neighbors().size());
  const size_t vector_bytes = a.layout().vector_bytes();
  for (uint32_t i = 0; i < b.len(); ++i) {
    const uint32_t old = order[i];
    SCOPED_TRACE(testing::Message() << "node " << i << " was " << old);
    ASSERT_EQ(b.slot(i), a.slot(old));
    ASSERT_EQ(b.level(i), a.level(old));
    ASSERT_EQ(std::bit_cast<uint32_t>(b.norm_squared_of(i)),
              std::bit_cast<uint32_t>(a.norm_squared_of(old)));
    if (a.has_codes()) {
      ASSERT_EQ(b.sq8_sums()[i], a.sq8_sums()[old]);
    }
    expect_same_bits({b.record(i) + b.layout().vector_offset, vector_bytes},
                     {a.record(old) + a.layout().vector_offset, vector_bytes});
    for (size_t level = 0; level <= a.level(old); ++level) {
      const auto list = b.neighbors_at_level(i, level);
      std::vector<uint32_t> got(list.begin(), list.end());
      std::vector<uint32_t> want = renamed(a.neighbors_at_level(old, level), new_id);
      // Quantized distances tie often, and tied neighbours are ordered by
      // node id, which the renumbering changes.
      if (a.has_codes()) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      ASSERT_EQ(got, want) << "level " << level;
    }
  }
}

void expect_same_searches(const HNSWIndex& a, const HNSWIndex& b, uint32_t seed) {
  const auto queries = clustered_vectors(100, kDim, 10, seed);
  for (size_t q = 0; q < 100; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    for (const size_t ef : {size_t{10}, size_t{80}}) {
      const auto x = a.search(query, 10, ef);
      const auto y = b.search(query, 10, ef);
      ASSERT_EQ(x.size(), y.size());
      // The same distances, bit for bit, and the same slots; the order of
      // slots with equal distances (frequent among quantized distances) is
      // unspecified, and a tie across the last place may keep either.
      for (size_t begin = 0, end = 0; begin < x.size(); begin = end) {
        const uint32_t bits = std::bit_cast<uint32_t>(x[begin].distance);
        while (end < x.size() && std::bit_cast<uint32_t>(x[end].distance) == bits) ++end;
        std::vector<uint32_t> xs, ys;
        for (size_t i = begin; i < end; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(y[i].distance), bits)
              << "query " << q << " ef " << ef << " hit " << i;
          xs.push_back(x[i].slot);
          ys.push_back(y[i].slot);
        }
        if (end == x.size() && end - begin > 1) continue;
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        ASSERT_EQ(xs, ys) << "query " << q << " ef " << ef << " hits " << begin << "-" << end;
      }
    }
  }
}

TEST(NodeOrderTest, BreadthFirstOrderIsAPermutationStartingAtTheEntryPoint) {
  const auto data = clustered_vectors(2000, kDim, 10, 1);
  const HNSWIndex index = build({Metric::L2, false}, data);
  auto order = breadth_first_order(index.storage(), index.entry_point());
  ASSERT_EQ(order.size(), index.len());
  EXPECT_EQ(order.front(), *index.entry_point());
  // The entry point's level-0 list follows it, in list order.
  const auto first = index.storage().neighbors(order.front());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), order.begin() + 1));
  std::sort(order.begin(), order.end());
  std::vector<uint32_t> all(index.len());
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(order, all);
}

TEST(NodeOrderTest, RenumberedGraphIsTheSameGraphAndAnswersTheSame) {
  const auto data = clustered_vectors(3000, kDim, 10, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << metric_name(c.metric) << " quantized " << c.quantized);
    HNSWIndex original = build(c, data);
    const auto order = breadth_first_order(original.storage(), original.entry_point());
    HNSWIndex copy = original.permuted(order);
    expect_permuted(original, copy, order);
    expect_same_searches(original, copy, 3);

    // Both keep growing alike: the same inserts make the same graphs, the
    // new nodes numbered after the renumbered ones.
    const auto more = clustered_vectors(300, kDim, 10, 4);
    for (const auto& row : rows(more, kDim)) {
      const auto x = original.insert(row);
      const auto y = copy.insert(row);
      ASSERT_TRUE(x && y);
      ASSERT_EQ(*x, *y);
      original.set_slot(*x, 3 * *x + 1);
      copy.set_slot(*y, 3 * *y + 1);
    }
    std::vector<uint32_t> grown(order.begin(), order.end());
    for (uint32_t node = static_cast<uint32_t>(order.size()); node < original.len(); ++node) {
      grown.push_back(node);
    }
    expect_permuted(original, copy, grown);
    expect_same_searches(original, copy, 5);
  }
}

TEST(NodeOrderTest, UntrainedQuantizedGraphMovesItsBufferedVectors) {
  const auto data = clustered_vectors(200, kDim, 5, 6);
  HNSWIndex original = *HNSWIndex::create(kDim, params(), Metric::L2, true);
  for (const auto& row : rows(data, kDim)) ASSERT_TRUE(original.insert(row));
  ASSERT_TRUE(original.needs_quantization_training());
  std::vector<uint32_t> order(original.len());
  std::iota(order.rbegin(), order.rend(), 0u);  // reversed
  const HNSWIndex copy = original.permuted(order);
  EXPECT_TRUE(copy.needs_quantization_training());
  for (uint32_t i = 0; i < copy.len(); ++i) {
    EXPECT_EQ(*copy.storage().get_dequantized(i), *original.storage().get_dequantized(order[i]));
  }
  expect_same_searches(original, copy, 7);
}

}  // namespace
}  // namespace vellox::hnsw
