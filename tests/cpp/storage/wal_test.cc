#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/test_bytes.h"
#include "vellox/common/fault_fs.h"
#include "vellox/common/mem_fs.h"
#include "vellox/storage/wal.h"
#include "vellox/storage/wal_reader.h"

namespace vellox {
namespace {

constexpr const char* kWalPath = "/db/x.wal";
constexpr const char* kMetaPath = "/db/x.wal.meta";

WalEntry insert(std::string_view id, std::vector<float> vector = {1, 2},
                std::string_view metadata = "") {
  auto entry = WalEntry::insert_node(id, vector, metadata);
  EXPECT_TRUE(entry) << entry.error().message();
  return std::move(*entry);
}

std::vector<std::string> ids_of(const std::vector<WalEntry>& entries) {
  std::vector<std::string> ids;
  for (const WalEntry& e : entries) {
    if (e.type == WalEntryType::InsertNode) ids.push_back(parse_wal_insert(e.data)->id);
    if (e.type == WalEntryType::DeleteNode) ids.push_back("-" + parse_wal_delete(e.data)->id);
  }
  return ids;
}

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }

  Wal open(FileSystem& fs) {
    auto wal = Wal::open(fs, kWalPath);
    EXPECT_TRUE(wal) << wal.error().message();
    return std::move(*wal);
  }
  Wal open() { return open(mem_); }

  std::vector<std::string> replayed() {
    Wal wal = open();
    auto pending = wal.pending_entries();
    EXPECT_TRUE(pending) << pending.error().message();
    return ids_of(*pending);
  }

  void write_log(std::vector<std::byte> bytes) { mem_.set_contents(kWalPath, std::move(bytes)); }

  MemFs mem_;
};

TEST(WalEntry, EncodesHeaderAndPayloadByteExactly) {
  WalEntry entry = insert("ab", {1.0f}, "{}");
  entry.timestamp = 5;
  // id "ab", reserved 0, n = 1, 1.0f, m = 2, "{}"
  const std::string payload = "02 00 00 00 61 62 00 01 00 00 00 00 00 80 3F 02 00 00 00 7B 7D";
  EXPECT_EQ(hex(entry.data), payload);
  EXPECT_TRUE(entry.verify());
  const auto encoded = entry.encode();
  EXPECT_EQ(hex(std::span(encoded).first(kWalHeaderSize)).substr(0, 47),
            "01 00 00 00 05 00 00 00 00 00 00 00 15 00 00 00");
  WalEntry checkpoint = WalEntry::checkpoint();
  EXPECT_EQ(checkpoint.checksum, 0u);
  EXPECT_EQ(hex(checkpoint.encode()),
            "64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(WalEntry, PayloadsRoundTrip) {
  auto node = parse_wal_insert(insert("é", {0.5f, -1.0f}, R"({"a":1})").data);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, "é");
  EXPECT_EQ(node->vector, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(node->metadata, R"({"a":1})");
  EXPECT_EQ(parse_wal_insert(insert("x", {}, "").data)->metadata, "");  // m = 0: none

  EXPECT_EQ(parse_wal_delete(WalEntry::delete_node("gone")->data)->id, "gone");
  auto edge = parse_wal_insert_edge(WalEntry::insert_edge("a", "b", "knows", 0.25f, "{}")->data);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->from_id, "a");
  EXPECT_EQ(edge->to_id, "b");
  EXPECT_EQ(edge->edge_type, "knows");
  EXPECT_EQ(edge->weight, 0.25f);
  EXPECT_EQ(edge->metadata, "{}");
  auto removed = parse_wal_delete_edge(WalEntry::delete_edge("a", "b", "knows")->data);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->edge_type, "knows");
}

// What the reader refuses, the writer refuses first, with the same message.
TEST(WalEntry, WritesTheReaderWouldRefuseAreRefused) {
  static const std::vector<float> one_float{0};
  static const std::string small = "x";
  const std::string long_id(65537, 'a');
  // Only the lengths are looked at before the refusal.
  const std::span<const float> huge_vector(one_float.data(), 1048577);
  const std::string_view huge_metadata(small.data(), 16777217);
  struct Case {
    std::function<Status()> write;
    std::string message;
  };
  auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return ok();
  };
  const Case cases[] = {
      {[&] { return status(WalEntry::insert_node(long_id, one_float, "")); },
       "ID length 65537 exceeds maximum 65536"},
      {[&] { return status(WalEntry::delete_node(long_id)); },
       "ID length 65537 exceeds maximum 65536"},
      {[&] { return status(WalEntry::insert_node("a", huge_vector, "")); },
       "Vector dimension 1048577 exceeds maximum 1048576"},
      {[&] { return status(WalEntry::insert_node("a", one_float, huge_metadata)); },
       "Metadata length 16777217 exceeds maximum 16777216"},
      {[&] { return status(WalEntry::insert_edge("a", "b", "t", 1, huge_metadata)); },
       "Edge metadata length 16777217 exceeds maximum 16777216"},
      {[&] { return status(WalEntry::delete_edge("a", long_id, "t")); },
       "ID length 65537 exceeds maximum 65536"},
      {[&] { return status(WalEntry::insert_node("\xFF", one_float, "")); },
       "stream did not contain valid UTF-8"},
      {[&] { return check_record_limits("a", 1048577, 0); },
       "Vector dimension 1048577 exceeds maximum 1048576"},
  };
  for (const Case& c : cases) {
    auto result = c.write();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(check_record_limits(std::string(65536, 'a'), 1048576, 16777216));
}

TEST(WalEntry, PayloadParsersCheckEveryLength) {
  struct Case {
    std::vector<std::byte> data;
    std::string message;
  };
  auto with = [](std::initializer_list<uint32_t> words, std::string_view tail = "") {
    std::vector<std::byte> out;
    for (uint32_t w : words) put_u32(out, w);
    auto t = bytes_of(tail);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  auto insert_prefix = [](uint32_t dimension) {
    std::vector<std::byte> out;
    put_u32(out, 1);
    out.push_back(std::byte{'a'});
    out.push_back(std::byte{0});
    put_u32(out, dimension);
    return out;
  };
  auto with_metadata_length = [&](uint32_t length) {
    auto out = insert_prefix(0);
    put_u32(out, length);
    return out;
  };
  const Case cases[] = {
      {with({65537}), "ID length 65537 exceeds maximum 65536"},
      {with({3}, "ab"), "failed to fill whole buffer"},
      {with({1}, "\x80"), "stream did not contain valid UTF-8"},
      {insert_prefix(1048577), "Vector dimension 1048577 exceeds maximum 1048576"},
      {insert_prefix(1000000), "failed to fill whole buffer"},
      {with_metadata_length(16777217), "Metadata length 16777217 exceeds maximum 16777216"},
      {with_metadata_length(5), "failed to fill whole buffer"},
      {{}, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_wal_insert(c.data);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Corruption);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  auto edge = with({1}, "a");
  auto more = with({1}, "b");
  edge.insert(edge.end(), more.begin(), more.end());
  edge.insert(edge.end(), more.begin(), more.end());
  put_u32(edge, 0);  // weight
  put_u32(edge, 16777217);
  EXPECT_EQ(parse_wal_insert_edge(edge).error().message(),
            "Edge metadata length 16777217 exceeds maximum 16777216");
}

TEST_F(WalTest, ReplaysOnlyEntriesAfterTheLastCheckpoint) {
  {
    Wal wal = open();
    ASSERT_TRUE(wal.append_and_sync(insert("a")));
    ASSERT_TRUE(wal.append_and_sync(WalEntry::checkpoint()));
    ASSERT_TRUE(wal.append_and_sync(insert("b")));
    std::vector<WalEntry> batch;
    batch.push_back(*WalEntry::delete_node("a"));
    batch.push_back(*WalEntry::delete_node("b"));
    ASSERT_TRUE(wal.append_batch(batch));
    ASSERT_TRUE(wal.sync());
    EXPECT_EQ(wal.len(), 5u);
    EXPECT_EQ(wal.next_timestamp(), 5u);
    // Entries the caller's checkpoint already covers are skipped.
    EXPECT_EQ(ids_of(*wal.pending_entries(3)), (std::vector<std::string>{"-a", "-b"}));
  }
  EXPECT_EQ(replayed(), (std::vector<std::string>{"b", "-a", "-b"}));
  {
    Wal wal = open();
    EXPECT_EQ(wal.len(), 5u);
    EXPECT_EQ(wal.next_timestamp(), 5u);
    ASSERT_TRUE(wal.append_and_sync(WalEntry::checkpoint()));
  }
  EXPECT_TRUE(replayed().empty());
}

// Builds a log from raw entries (timestamps 0, 1, ...), optionally damaged.
std::vector<std::byte> raw_log(std::vector<WalEntry> entries) {
  std::vector<std::byte> out;
  uint64_t timestamp = 0;
  for (WalEntry& e : entries) {
    e.timestamp = timestamp++;
    auto bytes = e.encode();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A crash mid-append leaves a torn tail: it is dropped on reading, cut off
// at open, and the next append lands where the intact log ends.
TEST_F(WalTest, TornTailIsDroppedAndCutOffBeforeNewAppends) {
  const auto intact = raw_log({insert("a"), insert("b")});
  const auto third = raw_log({insert("c")});  // the entry being appended
  struct Case {
    const char* name;
    std::vector<std::byte> tail;
  };
  auto bad_checksum = third;
  bad_checksum.back() ^= std::byte{1};
  auto empty_bad_checksum = raw_log({WalEntry::checkpoint()});
  empty_bad_checksum[16] = std::byte{1};
  const Case cases[] = {
      {"header cut short", {third.begin(), third.begin() + 11}},
      {"data cut short", {third.begin(), third.end() - 1}},
      {"checksum fails", bad_checksum},
      {"empty data with a checksum", empty_bad_checksum},
      {"zeros where the file grew", std::vector<std::byte>(third.size(), std::byte{0})},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = intact;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    write_log(bytes);
    EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mem_.contents(kWalPath), intact);  // cut at open
    {
      Wal wal = open();
      EXPECT_EQ(wal.len(), 2u);
      ASSERT_TRUE(wal.append_and_sync(insert("d")));
    }
    EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b", "d"}));
  }
}

TEST_F(WalTest, DamageInsideTheLogDropsOnlyThatEntry) {
  auto bytes = raw_log({insert("a"), insert("b"), WalEntry::checkpoint(), insert("c")});
  const size_t second_data_end = 2 * (kWalHeaderSize + insert("a").data.size());
  bytes[second_data_end - 1] ^= std::byte{0x10};  // b's data
  write_log(bytes);
  EXPECT_EQ(replayed(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(mem_.contents(kWalPath).size(), bytes.size());  // nothing cut

  auto empty_ok = raw_log({WalEntry::checkpoint(), insert("z")});
  write_log(empty_ok);
  EXPECT_EQ(replayed(), (std::vector<std::string>{"z"}));
}

TEST_F(WalTest, OversizedAndUnknownEntriesFollowTheirRules) {
  auto unknown = raw_log({insert("a"), WalEntry::checkpoint(), insert("b")});
  const size_t checkpoint_at = kWalHeaderSize + insert("a").data.size();
  unknown[checkpoint_at] = std::byte{7};
  write_log(unknown);
  // Without a meta file the log is scanned strictly.
  auto strict = Wal::open(mem_, kWalPath);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "Unknown WAL entry type: 7");
  // With one, an unknown entry is skipped.
  std::vector<std::byte> meta(32, std::byte{0});
  mem_.set_contents(kMetaPath, meta);
  EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b"}));

  auto oversized = raw_log({insert("a"), insert("b")});
  const uint32_t huge = 104857601;
  std::memcpy(oversized.data() + checkpoint_at + 12, &huge, 4);
  write_log(oversized);
  auto refused = Wal::open(mem_, kWalPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
  EXPECT_EQ(refused.error().message(),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
}

TEST_F(WalTest, TruncationKeepsEpochAndTimestampsGrowing) {
  {
    Wal wal = open();
    EXPECT_EQ(wal.truncation_epoch(), 0u);
    ASSERT_TRUE(wal.append_and_sync(insert("a")));
    ASSERT_TRUE(wal.append_and_sync(insert("b")));
    ASSERT_TRUE(wal.truncate());
    EXPECT_EQ(wal.truncation_epoch(), 1u);
    EXPECT_EQ(wal.len(), 0u);
  }
  std::vector<std::byte> expected_meta;
  for (uint64_t word : {0, 1, 0, 1}) put_u64(expected_meta, word);
  EXPECT_EQ(mem_.contents(kMetaPath), expected_meta);
  {
    Wal wal = open();  // empty log: the epoch still comes from the meta file
    EXPECT_EQ(wal.truncation_epoch(), 1u);
    EXPECT_EQ(wal.next_timestamp(), 2u);
    ASSERT_TRUE(wal.append_and_sync(insert("c")));
  }
  Wal wal = open();
  EXPECT_EQ(wal.len(), 1u);
  EXPECT_EQ(wal.next_timestamp(), 3u);
  EXPECT_EQ((*wal.pending_entries())[0].timestamp, 2u);

  // A 24-byte meta file has no epoch word.
  std::vector<std::byte> legacy;
  for (uint64_t word : {0, 9, 0}) put_u64(legacy, word);
  mem_.set_contents(kMetaPath, legacy);
  Wal reopened = open();
  EXPECT_EQ(reopened.truncation_epoch(), 0u);
  EXPECT_EQ(reopened.next_timestamp(), 10u);
}

TEST_F(WalTest, FailedWritesAreCutOffAndFailedSyncsAreSticky) {
  FaultFs fs(mem_);
  {
    Wal wal = open(fs);
    ASSERT_TRUE(wal.append_and_sync(insert("a")));
    fs.tear_nth_write(1, 7);  // a full disk in the middle of an entry
    EXPECT_FALSE(wal.append(insert("b")));
    ASSERT_TRUE(wal.append_and_sync(insert("c")));
    fs.fail_nth(FsOp::kSync, 1);
    EXPECT_FALSE(wal.append_and_sync(insert("d")));
    auto refused = wal.append(insert("e"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The write-ahead log failed earlier");
    EXPECT_FALSE(wal.truncate());
  }
  // "d" reached the file but was never acknowledged; either answer is
  // allowed for it, and nothing after it was written.
  EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "c", "d"}));
}

// For every mutating operation of a workload, stop right after it, lose what
// was not synced, reopen: the log replays every acknowledged entry exactly
// once, nothing that was never written, and accepts new entries.
TEST_F(WalTest, CrashLoopReplaysExactlyTheAcknowledgedEntries) {
  // Workload: a, b, truncate, c, d (each appended and synced).
  struct Outcome {
    std::vector<std::string> acknowledged;  // since the last completed truncation
    std::optional<std::string> in_flight;   // an append that did not return success
    bool truncating = false;                // a truncation that did not return success
  };
  auto run = [](FileSystem& fs, Outcome& out) {
    auto wal = Wal::open(fs, kWalPath);
    if (!wal) return;
    for (const char* step : {"a", "b", "truncate", "c", "d"}) {
      if (std::string_view(step) == "truncate") {
        out.truncating = true;
        if (!wal->truncate()) return;
        out.truncating = false;
        out.acknowledged.clear();
        continue;
      }
      out.in_flight = step;
      if (!wal->append_and_sync(insert(step))) return;
      out.in_flight.reset();
      out.acknowledged.push_back(step);
    }
  };
  uint64_t total = 0;
  {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    FaultFs fs(mem);
    Outcome out;
    run(fs, out);
    ASSERT_EQ(out.acknowledged, (std::vector<std::string>{"c", "d"}));
    total = fs.mutation_count();
  }
  for (CrashMode mode : {CrashMode::kPowerLoss, CrashMode::kProcessCrash}) {
    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " stop after " << n);
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      Outcome out;
      {
        FaultFs fs(mem);
        fs.stop_after(n);
        run(fs, out);
      }
      mem.crash(mode);
      auto wal = Wal::open(mem, kWalPath);
      ASSERT_TRUE(wal) << wal.error().message();
      const auto ids = ids_of(*wal->pending_entries());
      // Acknowledged entries come back, in order, each once; beyond them
      // only the entry in flight may appear. An interrupted truncation
      // leaves the old entries or none.
      std::vector<std::vector<std::string>> allowed = {out.acknowledged};
      if (out.in_flight) {
        allowed.push_back(out.acknowledged);
        allowed.back().push_back(*out.in_flight);
      }
      if (out.truncating) allowed.push_back({});
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), ids), allowed.end())
          << testing::PrintToString(ids);
      ASSERT_TRUE(wal->append_and_sync(insert("z")));
      auto again = Wal::open(mem, kWalPath);
      ASSERT_TRUE(again);
      auto final_ids = ids_of(*again->pending_entries());
      ASSERT_FALSE(final_ids.empty());
      EXPECT_EQ(final_ids.back(), "z");
      EXPECT_EQ(final_ids.size(), ids.size() + 1);
    }
  }
}

}  // namespace
}  // namespace vellox
