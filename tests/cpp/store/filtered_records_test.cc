/*
 * Checks that the metadata index behind filters stays in step with the records it describes. A
 * random workload of sets, batch sets, updates and deletes compares the index's bitmap answer with
 * a scan of the live records after every step. Counts and deletes by filter are checked against
 * worked numbers, including a record that has no metadata at all. A slot filter allowed to confirm
 * four candidates is compared with one that keeps its unconfirmed candidate set.
 */
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

using filter::And;
using filter::Eq;
using filter::Gte;
using filter::Ne;

// Built in memory with no files; the build result is dereferenced without a check.
VectorStore empty_store() {
  VectorStoreOptions options;
  options.dimensions = 2;
  return std::move(*VectorStore::build_with_options(options));
}

// The live slots whose metadata matches, by reading every record.
std::vector<Slot> scan(const VectorStore& store, const MetadataFilter& f) {
  // Records without metadata never match, whatever the filter.
  std::vector<Slot> out;
  store.records().for_each_live([&](Slot slot) {
    const auto& metadata = store.records().entry(slot).metadata();
    if (metadata && f.matches(*metadata)) out.push_back(slot);
  });
  return out;
}

std::vector<Slot> bitmap_slots(const VectorStore& store, const MetadataFilter& f) {
  std::vector<Slot> out;
  // Removing deleted slots makes this answer comparable with scan, which only visits live slots.
  const Bitmap answer = *f.evaluate_bitmap(store.metadata_index()) - store.records().deleted();
  for (BitmapCursor c(answer); c.has_value(); c.advance()) out.push_back(c.value());
  return out;
}

const std::vector<float> kV{1.0f, 2.0f};

// Every write path moves a record's postings with it: after a random mix of
// single and batch writes, metadata updates, vector updates and deletes, the
// index answers exactly what a scan of the live records answers.
TEST(FilteredRecords, EveryWriteKeepsTheIndexInStepWithTheRecords) {
  VectorStore store = empty_store();
  std::mt19937 rng(3);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto metadata = [&] { return Json{{"g", pick(4)}, {"t", std::string(1, 'a' + pick(3))}}; };
  for (int step = 0; step < 600; ++step) {
    // Only 40 ids, so most writes replace or update a record that already has postings.
    const std::string id = fmt::format("r{}", pick(40));
    switch (pick(5)) {
      case 0:
        ASSERT_TRUE(store.set(id, kV, metadata()));
        break;
      case 1: {
        std::vector<BatchItem> items;
        for (int i = 0; i < 3; ++i) items.push_back({fmt::format("r{}", pick(40)), kV, metadata()});
        ASSERT_TRUE(store.set_batch(std::move(items)));
        break;
      }
      case 2:
        if (store.contains(id)) {
          ASSERT_TRUE(store.update(id, std::nullopt, metadata()));
        }
        break;
      case 3:
        if (store.contains(id)) {
          ASSERT_TRUE(store.update(id, kV, std::nullopt));
        }
        break;
      default:
        ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id}));
    }
    for (int g = 0; g < 4; ++g) {
      // Filter values are unsigned integers, matching the stored ints; a float zero matches
      // nothing, as a count in the next test shows.
      const MetadataFilter f = Eq{"g", Json(static_cast<uint64_t>(g))};
      ASSERT_EQ(bitmap_slots(store, f), scan(store, f)) << "step " << step;
    }
    const MetadataFilter t = Eq{"t", Json("b")};
    ASSERT_EQ(bitmap_slots(store, t), scan(store, t)) << "step " << step;
  }
}

TEST(FilteredRecords, CountAndDeleteSelectOnlyRecordsWithMatchingMetadata) {
  VectorStore store = empty_store();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.set(fmt::format("r{}", i), kV, Json{{"g", i % 3}, {"i", i}}));
  }
  // A record without metadata at all (as a loaded store may hold) never
  // counts, not even for filters that select {}.
  ASSERT_TRUE(store.records().set("bare", kV, std::nullopt));
  // Ten, not eleven: the record without metadata is left out even though And{} selects everything.
  EXPECT_EQ(store.count_by_filter(And{}), 10u);
  // g is i % 3, so g != 0 holds for i = 1, 2, 4, 5, 7, 8: six.
  EXPECT_EQ(store.count_by_filter(Ne{"g", Json(0u)}), 6u);                            // record form
  EXPECT_EQ(store.count_by_filter(Eq{"g", Json(0u)}), 4u);                            // bitmap form
  // g == 0 gives 0, 3, 6, 9; excluding i == 3 leaves three.
  EXPECT_EQ(store.count_by_filter(And{{Eq{"g", Json(0u)}, Ne{"i", Json(3u)}}}), 3u);  // candidates
  EXPECT_EQ(store.count_by_filter(Eq{"g", Json(0.0)}), 0u);

  EXPECT_EQ(*store.delete_by_filter(And{{Eq{"g", Json(1u)}, Gte{"i", 4.0}}}), 2u);  // r4, r7
  EXPECT_FALSE(store.contains("r4"));
  EXPECT_FALSE(store.contains("r7"));
  EXPECT_TRUE(store.contains("r1"));
  EXPECT_EQ(store.count_by_filter(Eq{"g", Json(1u)}), 1u);
  // Ne on a key no record has selects all eight remaining records with metadata.
  EXPECT_EQ(*store.delete_by_filter(Ne{"zz", Json(1u)}), 8u);
  EXPECT_EQ(store.len(), 1u);  // only the record without metadata is left
  EXPECT_TRUE(store.contains("bare"));
  EXPECT_EQ(*store.delete_by_filter(And{}), 0u);
}

TEST(SlotFilter, SmallCandidateSetsAreConfirmedIntoExactSets) {
  VectorStore store = empty_store();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.set(fmt::format("r{}", i), kV, Json{{"g", i % 3}, {"i", i}}));
  }
  const MetadataFilter f = And{{Eq{"g", Json(0u)}, Ne{"i", Json(3u)}}};  // candidates 0, 3, 6, 9
  // A limit of 4 lets the four candidates be confirmed into an exact set; below, a limit of 3
  // keeps only the candidates.
  const SlotFilter confirmed(store.records(), store.metadata_index(), f,
                             AbsentMetadata::NeverMatches, 4);
  ASSERT_NE(confirmed.exact_slots(), nullptr);
  EXPECT_EQ(confirmed.matching_slots(), (std::vector<Slot>{0, 6, 9}));
  const SlotFilter unconfirmed(store.records(), store.metadata_index(), f,
                               AbsentMetadata::NeverMatches, 3);
  EXPECT_EQ(unconfirmed.exact_slots(), nullptr);
  EXPECT_EQ(unconfirmed.candidate_slots()->cardinality(), 4u);
  EXPECT_EQ(unconfirmed.matching_slots(), (std::vector<Slot>{0, 6, 9}));
  // Both forms must give the same answer for every slot, confirmed or not.
  for (Slot slot = 0; slot < 10; ++slot) EXPECT_EQ(confirmed(slot), unconfirmed(slot)) << slot;
}

}  // namespace
}  // namespace vellox
