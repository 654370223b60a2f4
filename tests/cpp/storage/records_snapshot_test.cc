#include "vellox/storage/records_snapshot.h"

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/common/crc32.h"
#include "vellox/common/mem_fs.h"

namespace vellox {
namespace {

RecordsSnapshot sample() {
  RecordsSnapshot s;
  s.id_to_slot = {{"a", 0}, {"γ", 2}};
  s.deleted.add(1);
  s.metadata = {{0, R"({"k":1})"}, {2, "{}"}};
  s.dirty_since_flush.add(2);
  s.wal_truncation_epoch = 7;
  s.checkpoint_sequence = 3;
  s.wal_next_timestamp = 41;
  s.slot_count = 3;
  return s;
}

void expect_equal(const RecordsSnapshot& a, const RecordsSnapshot& b) {
  EXPECT_EQ(a.id_to_slot, b.id_to_slot);
  EXPECT_EQ(a.deleted, b.deleted);
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.dirty_since_flush, b.dirty_since_flush);
  EXPECT_EQ(a.wal_truncation_epoch, b.wal_truncation_epoch);
  EXPECT_EQ(a.checkpoint_sequence, b.checkpoint_sequence);
  EXPECT_EQ(a.wal_next_timestamp, b.wal_next_timestamp);
  EXPECT_EQ(a.slot_count, b.slot_count);
}

TEST(RecordsSnapshot, RoundTripsThroughAFile) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/db"));
  ASSERT_TRUE(write_records_snapshot(fs, "/db/x.records", sample()));
  auto loaded = load_records_snapshot(fs, "/db/x.records");
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_equal(*loaded, sample());
  EXPECT_FALSE(fs.exists("/db/x.records.tmp").value());
}

// Older readers stop after the epoch: the trailer must come after it, and
// the body up to the epoch must be the plain layout.
TEST(RecordsSnapshot, TrailerFollowsThePlainLayout) {
  RecordsSnapshot s;
  s.checkpoint_sequence = 1;
  const auto bytes = encode_records_snapshot(s);
  const std::string plain =
      "56 52 45 43 02 00 00 00 00 00 00 00 08 00 00 00 3A 30 00 00 00 00 00 00 00 00 00 00 08 00 "
      "00 00 3A 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const auto plain_bytes = from_hex(plain);
  ASSERT_EQ(bytes.size(), plain_bytes.size() + 32);
  EXPECT_EQ(hex(std::span(bytes).first(plain_bytes.size())), plain);
  EXPECT_EQ(hex(std::span(bytes).subspan(plain_bytes.size(), 4)), hex_of("VRX1"));
  uint32_t crc = 0;
  std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(crc, crc32(std::span(bytes).first(bytes.size() - 4)));
}

TEST(RecordsSnapshot, EveryFlippedBitAndEveryCutIsRefused) {
  const auto good = encode_records_snapshot(sample());
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= std::byte{0x10};
    EXPECT_FALSE(decode_records_snapshot(bad)) << "flip at " << i;
    EXPECT_FALSE(decode_records_snapshot(std::span(good).first(i))) << "cut at " << i;
  }
}

// A file cut exactly after the epoch looks like one written without the
// trailer; it is refused rather than trusted without a checksum.
TEST(RecordsSnapshot, FileWithoutTrailerIsRefused) {
  const auto good = encode_records_snapshot(sample());
  auto result = decode_records_snapshot(std::span(good).first(good.size() - 32));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Corruption);
}

// Counts have no limit of their own (they grow with the store); a count
// beyond the items present fails at the first missing byte, before
// anything is sized by it.
TEST(RecordsSnapshot, CountBeyondTheItemsPresentIsRefused) {
  auto bytes = encode_records_snapshot(RecordsSnapshot{});
  const uint32_t count = UINT32_MAX;
  std::memcpy(bytes.data() + 8, &count, 4);
  const uint32_t crc = crc32(std::span(bytes).first(bytes.size() - 4));
  std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
  auto result = decode_records_snapshot(bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to fill whole buffer");
}

// The tombstones of a large store make a bitmap far larger than any one
// record's data; the reader takes whatever the writer wrote.
TEST(RecordsSnapshot, LargeTombstoneBitmapsRoundTrip) {
  RecordsSnapshot s = sample();
  s.slot_count = uint64_t{1} << 28;
  s.deleted = Bitmap(roaring_bitmap_from_range(0, s.slot_count, 2));
  const auto bytes = encode_records_snapshot(s);
  ASSERT_GT(bytes.size(), size_t{32} << 20);
  auto decoded = decode_records_snapshot(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  expect_equal(*decoded, s);
}

// Limits are tested before allocating, even behind a valid checksum (a
// writer with a bug, or a crafted file).
TEST(RecordsSnapshot, CountsAndLengthsAboveTheirLimitsAreRefused) {
  struct Case {
    size_t offset;
    uint32_t value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {12, 65537, "Records snapshot id length 65537 exceeds maximum 65536"},
  };
  for (const Case& c : cases) {
    auto bytes = encode_records_snapshot(sample());
    std::memcpy(bytes.data() + c.offset, &c.value, 4);
    const uint32_t crc = crc32(std::span(bytes).first(bytes.size() - 4));
    std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
    auto result = decode_records_snapshot(bytes);
    ASSERT_FALSE(result) << c.message;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
}

}  // namespace
}  // namespace vellox
