/*
 * Tests SparseVector construction, SparseIndex search and upkeep, and SparseIndex serialization.
 * Search is checked against a brute-force inner product built here, first on a freshly built index
 * and then on one that has been through replacements, removals and slot moves. A second test pins
 * the edge cases of ranking, filtering and compaction. The last test pins the exact byte layout of
 * a one-record index and requires every damaged or cut-short byte sequence to fail as corruption.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "vellox/sparse/sparse_index.h"

namespace vellox {
namespace {

// Test inputs are meant to be valid, so a refusal from from_pairs is reported as a test failure
// before the value is taken.
SparseVector sparse(std::vector<std::pair<uint32_t, float>> pairs) {
  auto vector = SparseVector::from_pairs(std::move(pairs));
  EXPECT_TRUE(vector.has_value());
  return *vector;
}

// Dimension 5 appears with 1.0 and then 3.0, and only 1.0 survives; the zero weight at dimension 7
// is kept rather than dropped.
TEST(SparseVectorTest, SortsAndKeepsTheFirstOfARepeatedDimension) {
  const SparseVector v = sparse({{5, 1.0f}, {2, 0.5f}, {5, 3.0f}, {7, 0.0f}});
  EXPECT_EQ(std::vector<uint32_t>(v.indices().begin(), v.indices().end()),
            (std::vector<uint32_t>{2, 5, 7}));
  EXPECT_EQ(std::vector<float>(v.values().begin(), v.values().end()),
            (std::vector<float>{0.5f, 1.0f, 0.0f}));
}

// In the second case NaN sits at dimension 9 and comes first in input order, yet the message names
// -inf because dimension 3 sorts first.
TEST(SparseVectorTest, RefusesNonFiniteWeightsNamingTheFirstByDimension) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<std::pair<uint32_t, float>> pairs;
    const char* message;
  } cases[] = {
      {{{9, 1.0f}, {3, inf}}, "sparse vector weights must be finite, found inf"},
      {{{9, std::nanf("")}, {3, -inf}}, "sparse vector weights must be finite, found -inf"},
      {{{1, std::nanf("")}}, "sparse vector weights must be finite, found NaN"},
  };
  for (const auto& c : cases) {
    auto v = SparseVector::from_pairs(c.pairs);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidValue);
  }
}

// The index's answer against a plain inner product over every stored vector.
std::vector<SlotScore> expected_top(const std::vector<std::optional<SparseVector>>& stored,
                                    const SparseVector& query, size_t k) {
  // Each query dimension is looked up by binary search, which relies on the stored indices being
  // sorted. A slot is scored only if it shares at least one dimension with the query, the same
  // rule the index applies. Ranking is left to top_k_from_scores, so the comparison checks which
  // candidates the index finds and their scores, not a second ranking rule.
  std::vector<SlotScore> scored;
  for (uint32_t slot = 0; slot < stored.size(); ++slot) {
    if (!stored[slot]) continue;
    float score = 0;
    bool shares = false;
    const auto q = query.indices();
    for (size_t i = 0; i < q.size(); ++i) {
      const auto dims = stored[slot]->indices();
      const auto at = std::lower_bound(dims.begin(), dims.end(), q[i]);
      if (at == dims.end() || *at != q[i]) continue;
      shares = true;
      score += query.values()[i] * stored[slot]->values()[at - dims.begin()];
    }
    if (shares) scored.push_back({slot, score});
  }
  return top_k_from_scores(scored, k);
}

// The fixed seed makes every run identical. Six draws from 41 dimensions can repeat, and repeats
// collapse, so a vector has at most six non-zeros. The stored table has 300 entries so that the
// moved slots fit: the largest source is 198, which moves to 298.
TEST(SparseIndexTest, SearchMatchesAPlainInnerProductThroughChurn) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> dimension(0, 40);
  std::uniform_real_distribution<float> weight(-1.0f, 2.0f);
  const auto random_vector = [&] {
    std::vector<std::pair<uint32_t, float>> pairs;
    for (int i = 0; i < 6; ++i) pairs.emplace_back(dimension(rng), weight(rng));
    return sparse(pairs);
  };
  SparseIndex index;
  std::vector<std::optional<SparseVector>> stored(300);
  for (uint32_t slot = 0; slot < 200; ++slot) {
    stored[slot] = random_vector();
    index.insert(slot, *stored[slot]);
  }
  // Replacements, removals and moves, each only touching the record's own
  // postings.
  for (uint32_t slot = 0; slot < 200; slot += 3) {
    stored[slot] = random_vector();
    index.insert(slot, *stored[slot]);
  }
  for (uint32_t slot = 1; slot < 200; slot += 5) {
    index.remove(slot);
    stored[slot].reset();
  }
  for (uint32_t slot = 2; slot < 200; slot += 7) {
    index.remap_slot(slot, slot + 100);
    stored[slot + 100] = std::move(stored[slot]);
    stored[slot].reset();
  }
  // The expected length counts the slots still present after all three rounds of churn.
  size_t live = 0;
  for (const auto& v : stored) live += v.has_value();
  EXPECT_EQ(index.len(), live);
  for (int q = 0; q < 20; ++q) {
    const SparseVector query = random_vector();
    EXPECT_EQ(index.search(query, 10), expected_top(stored, query, 10));
  }
  // Bytes reload to the same answers.
  auto reloaded = SparseIndex::from_bytes(index.to_bytes());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
  for (int q = 0; q < 5; ++q) {
    const SparseVector query = random_vector();
    EXPECT_EQ(reloaded->search(query, 7), index.search(query, 7));
  }
}

TEST(SparseIndexTest, EdgeCasesOfMaintenanceAndSearch) {
  SparseIndex index;
  EXPECT_TRUE(index.search(sparse({{1, 1.0f}}), 5).empty());
  index.insert(3, sparse({{1, 1.0f}, {2, 1.0f}}));
  index.insert(3, sparse({{1, 2.0f}}));  // again: one posting per dimension
  // The query scores 2.0: only the replacement's dimension-1 weight counts. If the old dimension-2
  // posting had survived, the score would be 3.0.
  EXPECT_EQ(index.search(sparse({{1, 1.0f}, {2, 1.0f}}), 5), (std::vector<SlotScore>{{3, 2.0f}}));
  // A k of zero returns nothing even though slot 3 matches.
  EXPECT_TRUE(index.search(sparse({{1, 1.0f}}), 0).empty());
  // A record sharing no dimension with the query is never returned, even
  // when a zero score would rank it.
  index.insert(4, sparse({{9, 1.0f}}));
  // Slot 3 scores 0.0 through its shared dimension 1. Slot 4 shares no dimension with the query
  // and is left out.
  EXPECT_EQ(index.search(sparse({{1, 0.0f}}), 5), (std::vector<SlotScore>{{3, 0.0f}}));
  index.remove(3);
  EXPECT_TRUE(index.search(sparse({{1, 1.0f}}), 5).empty());
  // Only slot 4's single posting on dimension 9 remains after slot 3 is removed.
  EXPECT_EQ(index.non_zeros(), 1u);
  // Equal scores at the cut: the larger slots stay.
  for (uint32_t slot : {10u, 11u, 12u}) index.insert(slot, sparse({{5, 1.0f}}));
  const auto top = index.search(sparse({{5, 1.0f}}), 2);
  ASSERT_EQ(top.size(), 2u);
  // Slots 10, 11 and 12 tie at 1.0 with k 2. The smaller of the two kept slots is 11, so 11 and 12
  // stay and 10 is cut.
  EXPECT_EQ(std::min(top[0].slot, top[1].slot), 11u);
  // The filter is applied before the cut: only slot 10 passes, so it is returned even though the
  // tie rule above would drop it.
  EXPECT_EQ(index.search_where(sparse({{5, 1.0f}}), 2, [](uint32_t slot) { return slot == 10; }),
            (std::vector<SlotScore>{{10, 1.0f}}));
  // Compaction renumbers and drops.
  index.compact(std::vector<uint32_t>{SparseIndex::kNoSlot, SparseIndex::kNoSlot, 0, 0, 4, 0, 0, 0,
                                      0, 0, 1, SparseIndex::kNoSlot, 2});
  // The mapping is indexed by old slot. Slot 4 keeps 4, slot 10 becomes 1, slot 12 becomes 2 and
  // slot 11 is dropped, which leaves three records.
  EXPECT_EQ(index.len(), 3u);
  EXPECT_NE(index.get(4), nullptr);
  EXPECT_EQ(index.get(11), nullptr);
  // Two of the three slots that shared dimension 5 survive the compaction.
  EXPECT_EQ(index.search(sparse({{5, 1.0f}}), 5).size(), 2u);
}

// Builds byte sequences from small integer literals for the hand-written cases below.
std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(SparseIndexTest, DamagedBytesFailWithAClearMessage) {
  SparseIndex index;
  index.insert(1, sparse({{3, 1.0f}}));
  // The exact bytes of a one-record index: 1.0f is 00 00 80 3f.
  const auto good = index.to_bytes();
  // Pinning the exact bytes means any change to the layout fails here first.
  EXPECT_EQ(good, bytes_of({1, 3, 1, 1, 0, 0, 0x80, 0x3f, 1, 1, 1, 3, 1, 0, 0, 0x80, 0x3f, 1}));
  // Each damaged sequence must fail with ErrorKind::Corruption and a message that starts with the
  // given text. The last case gives only a prefix because the rest of its message is not fixed
  // here.
  const struct {
    std::vector<std::byte> bytes;
    const char* message;
  } cases[] = {
      {bytes_of({0, 1, 1, 2, 3, 3, 2, 0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f, 1}),
       "Corrupted SparseIndex: vector at slot 1 has unsorted indices"},
      {bytes_of({0, 1, 1, 1, 3, 0, 1}),
       "Corrupted SparseIndex: vector at slot 1 has mismatched lengths"},
      {bytes_of({0, 1, 1, 1, 3, 1, 0, 0, 0x80, 0x7f, 1}),
       "Corrupted SparseIndex: vector at slot 1 has non-finite weight"},
      {bytes_of({1, 3, 1, 2, 0, 0, 0x80, 0x3f, 1, 1, 1, 3, 1, 0, 0, 0x80, 0x3f, 1}),
       "Corrupted SparseIndex: postings of dimension 3 disagree with the vectors"},
      {bytes_of({1, 3, 1, 1, 0, 0, 0x80, 0x3f, 1, 1, 1, 3, 1, 0, 0, 0x80, 0x3f, 2}),
       "Corrupted SparseIndex: it counts 2 vectors but stores 1"},
      {bytes_of({1, 3, 0x7f}), "SparseIndex deserialize: "},
  };
  for (const auto& c : cases) {
    auto loaded = SparseIndex::from_bytes(c.bytes);
    ASSERT_FALSE(loaded.has_value()) << c.message;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Corruption);
    EXPECT_TRUE(loaded.error().message().starts_with(c.message)) << loaded.error().message();
  }
  // Every cut of the good bytes fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    // Every strict prefix must be refused, from the empty one up to one byte short of the full
    // sequence.
    EXPECT_FALSE(SparseIndex::from_bytes(std::span(good).first(n)).has_value()) << n;
  }
}

}  // namespace
}  // namespace vellox
