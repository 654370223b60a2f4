/*
 * Tests a slot-based record table: each write takes a new slot, replacing or removing an id marks
 * its old slot deleted, the first vector fixes the dimension, metadata updates mark slots dirty
 * until taken, and a snapshot rebuild maps each id to its later live slot.
 */
#include <gtest/gtest.h>

#include "vellox/store/record_store.h"

namespace vellox {
namespace {

const std::vector<float> kVec3{1, 2, 3};

TEST(RecordStore, ReplacingAnIdMovesItToANewSlot) {
  RecordStore table;
  EXPECT_EQ(*table.set("a", kVec3, std::nullopt), 0u);
  // Setting "a" again takes slot 1 instead of reusing slot 0, which stays behind as deleted, so
  // the table holds one live record and one deleted slot.
  EXPECT_EQ(*table.set("a", kVec3, Json{{"k", 1}}), 1u);
  EXPECT_EQ(table.len(), 1u);
  EXPECT_EQ(table.deleted_count(), 1u);
  EXPECT_FALSE(table.is_live(0));
  EXPECT_TRUE(table.is_live(1));
  std::vector<Slot> live;
  table.for_each_live([&](Slot s) { live.push_back(s); });
  EXPECT_EQ(live, std::vector<Slot>{1});
  EXPECT_EQ((*table.get("a")->metadata)["k"], 1);
}

TEST(RecordStore, DeletingUnknownOrDeletedIdsChangesNothing) {
  RecordStore table;
  ASSERT_TRUE(table.set("a", kVec3, std::nullopt));
  EXPECT_FALSE(table.remove("zz"));
  // The first remove returns the freed slot; a second call finds no live id, returns empty and
  // leaves the deleted count at 1.
  EXPECT_EQ(table.remove("a"), 0u);
  EXPECT_FALSE(table.remove("a"));
  EXPECT_EQ(table.len(), 0u);
  EXPECT_EQ(table.deleted_count(), 1u);
  EXPECT_FALSE(table.contains("a"));
  EXPECT_FALSE(table.get("a"));
}

TEST(RecordStore, FirstVectorFixesTheDimension) {
  RecordStore table;
  ASSERT_TRUE(table.set("a", kVec3, std::nullopt));
  const std::vector<float> four{1, 2, 3, 4};
  auto result = table.set("b", four, std::nullopt);
  // The rejected write takes no slot, so slot_count stays 1.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Vector dimension mismatch: expected 3, got 4");
  EXPECT_EQ(table.len(), 1u);
  EXPECT_EQ(table.slot_count(), 1u);
}

TEST(RecordStore, UpdateMetadataAndDirtySlots) {
  RecordStore table;
  ASSERT_TRUE(table.set("a", kVec3, std::nullopt));
  EXPECT_TRUE(table.update_metadata(0, Json{{"x", true}}));
  EXPECT_EQ(table.update_metadata(5, Json()).error().message(), "Slot 5 not found");
  Bitmap dirty = table.take_dirty_slots();
  EXPECT_TRUE(dirty.contains(0));
  // Taking the dirty slots clears them, so a second take is empty until restore puts them back.
  EXPECT_TRUE(table.take_dirty_slots().isEmpty());
  table.restore_dirty_slots(dirty);
  EXPECT_EQ(table.take_dirty_slots().cardinality(), 1u);
}

TEST(RecordStore, FromSnapshotRebuildsTheIdMap) {
  std::vector<std::optional<Record>> slots;
  slots.push_back(Record{"a", kVec3, std::nullopt});
  slots.push_back(std::nullopt);
  slots.push_back(Record{"b", kVec3, std::nullopt});
  slots.push_back(Record{"a", {4, 5, 6}, std::nullopt});
  Bitmap deleted;
  // Slot 2 is deleted, so "b" drops out; "a" sits at slots 0 and 3, and slot 3 wins.
  deleted.add(2);
  RecordStore table = RecordStore::from_snapshot(std::move(slots), deleted, 3);
  EXPECT_EQ(table.len(), 1u);
  EXPECT_EQ(table.get_slot("a"), 3u);
  EXPECT_FALSE(table.contains("b"));
  EXPECT_EQ(table.get("a")->vector, (std::vector<float>{4, 5, 6}));
  // A rebuilt table starts with no dirty slots.
  EXPECT_TRUE(table.take_dirty_slots().isEmpty());
}

}  // namespace
}  // namespace vellox
