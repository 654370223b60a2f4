/*
 * Tests NodeStorage's node records: the exact bytes of one record, growth of the buffer,
 * upper-level lists, vectors that are rejected or buffered, and a read-only view over bytes taken
 * from another storage. Records are fixed-size blocks indexed by node id, so
 * `as_bytes().subspan(id * node_size(), node_size())` is node `id`'s record. Misuse (bad ids,
 * overlong lists, writes or growth on mapped storage) aborts rather than returning an error, which
 * the death tests check.
 */
#include "vellox/hnsw/node_storage.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/distance/kernels.h"

namespace vellox::hnsw {
namespace {

std::vector<float> iota_vector(size_t dim, float start) {
  std::vector<float> v(dim);
  for (size_t i = 0; i < dim; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Reads through memcpy so that a value at any byte offset can be read without an unaligned or
// type-punned access.
template <typename T>
T read_at(std::span<const std::byte> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(NodeStorageTest, RecordBytesFollowTheFixedLayout) {
  NodeStorage storage = NodeStorage::create(3, 2);  // vector at 20, slot at 32, size 64
  ASSERT_EQ(storage.node_size(), 64u);
  storage.allocate_node();
  const uint32_t id = storage.allocate_node();
  ASSERT_TRUE(storage.set_vector(id, std::vector<float>{1.5f, -2.0f, 3.25f}).has_value());
  const std::vector<uint32_t> links = {0, 7, 9};
  storage.set_neighbors(id, links);
  storage.set_slot(id, 0xA1B2C3D4u);
  storage.set_level(id, 5);

  // Node 1's record starts one node_size in, at byte 64.
  const auto record = storage.as_bytes().subspan(64, 64);
  // The count word is 3, the links sit in the first three of the four link words (offsets 4, 8,
  // 12), and the fourth word at 16 is never written.
  EXPECT_EQ(read_at<uint16_t>(record, 0), 3u);
  EXPECT_EQ(read_at<uint16_t>(record, 2), 0u);
  EXPECT_EQ(read_at<uint32_t>(record, 4), 0u);
  EXPECT_EQ(read_at<uint32_t>(record, 8), 7u);
  EXPECT_EQ(read_at<uint32_t>(record, 12), 9u);
  EXPECT_EQ(read_at<float>(record, 20), 1.5f);
  EXPECT_EQ(read_at<float>(record, 28), 3.25f);
  EXPECT_EQ(read_at<uint32_t>(record, 32), 0xA1B2C3D4u);
  EXPECT_EQ(read_at<uint8_t>(record, 36), 5u);
  // Every byte after the level up to the record's end stays zero.
  for (size_t i = 37; i < 64; ++i) EXPECT_EQ(read_at<uint8_t>(record, i), 0u) << i;
  EXPECT_EQ(storage.slot(id), 0xA1B2C3D4u);
  EXPECT_EQ(storage.level(id), 5u);
  // The squared norm is stored with the vector and agrees with the distance kernel's norm_squared.
  EXPECT_FLOAT_EQ(storage.norm_squared_of(id), norm_squared(storage.vector(id).data(), 3));
}

TEST(NodeStorageTest, GrowthDoublesAndPreservesRecords) {
  NodeStorage storage = NodeStorage::create(8, 4);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(storage.allocate_node(), i);
    ASSERT_TRUE(storage.set_vector(i, iota_vector(8, static_cast<float>(i))).has_value());
    storage.set_slot(i, i * 3);
  }
  // Sixty-four allocations fill the capacity exactly, so the 65th doubles it to 128; the old bytes
  // must survive the move, and the new buffer stays 64-byte aligned.
  EXPECT_EQ(storage.capacity(), 64u);
  const std::vector<std::byte> before(storage.as_bytes().begin(), storage.as_bytes().end());
  EXPECT_EQ(storage.allocate_node(), 64u);
  EXPECT_EQ(storage.capacity(), 128u);
  EXPECT_EQ(std::memcmp(storage.as_bytes().data(), before.data(), before.size()), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.as_bytes().data()) % 64, 0u);
}

TEST(NodeStorageTest, UpperLevelsAreCreatedOnDemand) {
  NodeStorage storage = NodeStorage::create(2, 4);
  storage.allocate_node();
  EXPECT_TRUE(storage.neighbors_at_level(0, 2).empty());
  // Writing level 3 creates lists for levels 1 through 3, giving three entries, while level 2
  // stays empty.
  storage.allocate_upper_levels(0, 1);
  const std::vector<uint32_t> level3 = {4, 5};
  storage.set_neighbors_at_level(0, 3, level3);
  ASSERT_EQ(storage.upper_neighbors().at(0).size(), 3u);
  EXPECT_TRUE(storage.neighbors_at_level(0, 2).empty());
  EXPECT_EQ(std::vector<uint32_t>(storage.neighbors_at_level(0, 3).begin(),
                                  storage.neighbors_at_level(0, 3).end()),
            level3);
}

TEST(NodeStorageTest, WrongLengthLeavesRecordUnchanged) {
  NodeStorage storage = NodeStorage::create(4, 2);
  storage.allocate_node();
  ASSERT_TRUE(storage.set_vector(0, iota_vector(4, 1.0f)).has_value());
  // A three-float vector against dim 4 fails, and both the old vector and its stored norm stay as
  // they were.
  const auto result = storage.set_vector(0, iota_vector(3, 9.0f));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Vector dimension mismatch");
  EXPECT_EQ(storage.vector(0)[0], 1.0f);
  EXPECT_EQ(storage.norm_squared_of(0), norm_squared(iota_vector(4, 1.0f).data(), 4));
}

TEST(NodeStorageTest, QuantizedStorageBuffersVectorsUntilTrained) {
  NodeStorage storage = NodeStorage::create_sq8(16, 4);
  EXPECT_EQ(storage.node_size(), compute_node_layout(16, 4, true)->node_size);
  for (uint32_t i = 0; i < 3; ++i) {
    storage.allocate_node();
    ASSERT_TRUE(storage.set_vector(i, iota_vector(16, 10.0f * i)).has_value());
  }
  // Before training, vectors are kept as floats and get_dequantized returns them unchanged, while
  // the code bytes stay zero.
  EXPECT_EQ(*storage.get_dequantized(2), iota_vector(16, 20.0f));
  for (const uint8_t code : storage.quantized_vector(2)) EXPECT_EQ(code, 0u);
}

TEST(NodeStorageTest, MappedBlockIsReadOnlyAndClampsDamagedCounts) {
  NodeStorage source = NodeStorage::create(4, 2);
  for (uint32_t i = 0; i < 3; ++i) {
    source.allocate_node();
    ASSERT_TRUE(source.set_vector(i, iota_vector(4, static_cast<float>(i))).has_value());
  }
  const std::vector<uint32_t> links = {1, 2};
  source.set_neighbors(0, links);
  auto bytes =
      std::make_shared<std::vector<std::byte>>(source.as_bytes().begin(), source.as_bytes().end());
  // A damaged count word on node 1 claims far more links than the record has.
  const uint16_t damaged = 999;
  // Node 1's record begins at node_size, and its first word is the link count.
  std::memcpy(bytes->data() + source.node_size(), &damaged, sizeof damaged);

  auto mapped = NodeStorage::from_mapped(*bytes, 3, source.layout(), bytes);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_EQ(mapped->neighbors(0).size(), 2u);
  // The count of 999 is clamped to max_neighbors instead of reading past the record.
  EXPECT_EQ(mapped->neighbors(1).size(), mapped->max_neighbors());
  EXPECT_EQ(mapped->norm_squared_of(2), source.norm_squared_of(2));
  // Node 2 held 2, 3, 4, 5, so element 3 is 5.
  EXPECT_EQ(mapped->vector(2)[3], 5.0f);
  EXPECT_DEATH(mapped->set_slot(0, 1), "Cannot mutate mmap-backed storage");
  EXPECT_DEATH(mapped->allocate_node(), "Cannot grow mmap-backed storage");

  // Three 64-byte records need 192 bytes, but only 100 are given.
  const auto too_short =
      NodeStorage::from_mapped(std::span(*bytes).first(100), 3, source.layout(), bytes);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message(),
            "Invalid segment: len=3 * node_size=64 exceeds mmap.len()=100");
}

TEST(NodeStorageTest, OutOfRangeIdsAndOverlongListsAbort) {
  NodeStorage storage = NodeStorage::create(2, 2);
  storage.allocate_node();
  // With one node allocated, id 1 is out of bounds.
  EXPECT_DEATH((void)storage.slot(1), "Node ID 1 out of bounds \\(len=1\\)");
  const std::vector<uint32_t> five = {0, 0, 0, 0, 0};
  // With M = 2 a level-0 list holds at most 4 links, so five abort.
  EXPECT_DEATH(storage.set_neighbors(0, five), "Too many neighbors: 5 > 4");
}

}  // namespace
}  // namespace vellox::hnsw
