/*
 * Tests the write-ahead log: the byte layout of WalEntry, the payload parsers with their length
 * limits, and Wal's open, append, batch, sync, checkpoint and truncation on MemFs. Logs are built
 * byte by byte with raw_log and legacy_log, then torn, zeroed or damaged. This checks that open
 * silently cuts only an unfinished final write, and that it reports any other damage with its
 * offset while leaving the file untouched. FaultFs stops or fails operations and MemFs crash modes
 * drop unsynced data. With these, the crash loop checks that replay returns exactly the
 * acknowledged entries plus at most the whole write that was in flight.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "testing/test_bytes.h"
#include "vellox/common/mem_fs.h"
#include "vellox/storage/wal.h"
#include "vellox/storage/wal_reader.h"

namespace vellox {
namespace {

constexpr const char* kWalPath = "/db/x.wal";
// Side file that Wal keeps next to the log; the truncation test reads its u64 words directly.
constexpr const char* kMetaPath = "/db/x.wal.meta";

// Builds an insert entry, by default with a two-float vector and no metadata. A refused entry is
// recorded as a test failure.
WalEntry insert(std::string_view id, std::vector<float> vector = {1, 2},
                std::string_view metadata = "") {
  auto entry = WalEntry::insert_node(id, vector, metadata);
  EXPECT_TRUE(entry) << entry.error().message();
  return std::move(*entry);
}

// Flattens entries into ids, with deletes prefixed by "-", so replay order can be compared with
// plain string vectors. Checkpoints and edge entries add nothing.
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

  // Opens a fresh Wal, which also cuts a torn tail off the file, and lists what replay would apply
  // after the last checkpoint.
  std::vector<std::string> replayed() {
    Wal wal = open();
    auto pending = wal.pending_entries();
    EXPECT_TRUE(pending) << pending.error().message();
    return ids_of(*pending);
  }

  // Replaces the log file's bytes wholesale, so each case starts from exactly the given log.
  void write_log(std::vector<std::byte> bytes) { mem_.set_contents(kWalPath, std::move(bytes)); }

  MemFs mem_;
};

// encode(true), the form raw_log uses for every entry of a write but the last, differs from
// encode() only in the flags byte and so in the header check. A checkpoint carries no data and its
// checksum is 0.
TEST(WalEntry, EncodesHeaderAndPayloadByteExactly) {
  WalEntry entry = insert("ab", {1.0f}, "{}");
  entry.timestamp = 5;
  // id "ab", reserved 0, n = 1, 1.0f, m = 2, "{}"
  const std::string payload = "02 00 00 00 61 62 00 01 00 00 00 00 00 80 3F 02 00 00 00 7B 7D";
  EXPECT_EQ(hex(entry.data), payload);
  EXPECT_TRUE(entry.verify());
  // type, flags (checked), header check, timestamp, data_len, data checksum
  EXPECT_EQ(hex(entry.encode()),
            "01 80 6F A5 05 00 00 00 00 00 00 00 15 00 00 00 FF 4D CA D0 " + payload);
  WalEntry checkpoint = WalEntry::checkpoint();
  EXPECT_EQ(checkpoint.checksum, 0u);
  EXPECT_EQ(hex(checkpoint.encode()),
            "64 80 F3 1B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(checkpoint.encode(true)),
            "64 81 B0 D0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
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
  // Turns each constructor's Result, whatever its value type, into a Status, so one table can hold
  // all the cases.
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
  // Values exactly at each maximum (65536, 1048576, 16777216) are accepted; only one past them is
  // refused.
  EXPECT_TRUE(check_record_limits(std::string(65536, 'a'), 1048576, 16777216));
}

TEST(WalEntry, PayloadParsersCheckEveryLength) {
  struct Case {
    std::vector<std::byte> data;
    std::string message;
  };
  // Writes each word as a little-endian u32 and then the raw tail bytes, to build payloads field
  // by field.
  auto with = [](std::initializer_list<uint32_t> words, std::string_view tail = "") {
    std::vector<std::byte> out;
    for (uint32_t w : words) put_u32(out, w);
    auto t = bytes_of(tail);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // An insert payload up to its dimension: id length 1, id "a", a zero byte, then the dimension,
  // with no floats after it.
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
  // Each length is checked against its limit before anything is read or sized. A length within the
  // limit but beyond the data fails as a short read instead. For example, dimension 1000000 needs
  // 4000000 bytes of floats, but no bytes are there.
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
  // An edge payload: from "a", to "b", type "b", weight 0, then a metadata length one over the
  // limit, which is refused before reading.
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
    // len counts all five entries including the checkpoint. Timestamps ran 0 to 4, so the next is
    // 5.
    EXPECT_EQ(wal.len(), 5u);
    EXPECT_EQ(wal.next_timestamp(), 5u);
    // Entries the caller's checkpoint already covers are skipped.
    EXPECT_EQ(ids_of(*wal.pending_entries(3)), (std::vector<std::string>{"-a", "-b"}));
  }
  // Replay without an argument starts after the checkpoint at timestamp 1, so b at 2 and both
  // deletes come back.
  EXPECT_EQ(replayed(), (std::vector<std::string>{"b", "-a", "-b"}));
  {
    Wal wal = open();
    EXPECT_EQ(wal.len(), 5u);
    EXPECT_EQ(wal.next_timestamp(), 5u);
    ASSERT_TRUE(wal.append_and_sync(WalEntry::checkpoint()));
  }
  // A final checkpoint covers everything before it, so nothing is pending.
  EXPECT_TRUE(replayed().empty());
}

// A batch is one write: every entry but the last announces more.
TEST_F(WalTest, BatchIsWrittenAsOneWriteByteExactly) {
  {
    Wal wal = open();
    // Raises the next timestamp from 0 to 7, so the two batch entries take 7 and 8.
    wal.ensure_next_timestamp_at_least(7);
    std::vector<WalEntry> batch;
    batch.push_back(*WalEntry::delete_node("a"));
    batch.push_back(*WalEntry::delete_node("b"));
    ASSERT_TRUE(wal.append_batch(batch));
    ASSERT_TRUE(wal.sync());
  }
  EXPECT_EQ(hex(mem_.contents(kWalPath)),
            "02 81 78 D3 07 00 00 00 00 00 00 00 05 00 00 00 63 8F F7 C1 01 00 00 00 61 "
            "02 80 D1 05 08 00 00 00 00 00 00 00 05 00 00 00 D9 DE FE 58 01 00 00 00 62");
  EXPECT_EQ(replayed(), (std::vector<std::string>{"-a", "-b"}));
}

// Builds a log of writes (timestamps 0, 1, ... across them); each inner
// list is one write.
std::vector<std::byte> raw_log(std::vector<std::vector<WalEntry>> writes) {
  // Timestamps run on across writes. Inside a write, every entry but the last is encoded with the
  // flag announcing more, as a batch append does.
  std::vector<std::byte> out;
  uint64_t timestamp = 0;
  for (auto& write : writes) {
    for (size_t i = 0; i < write.size(); ++i) {
      write[i].timestamp = timestamp++;
      auto bytes = write[i].encode(i + 1 < write.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Each entry becomes its own write, so no entry announces a follower.
std::vector<std::byte> raw_log(std::vector<WalEntry> entries) {
  std::vector<std::vector<WalEntry>> writes;
  for (WalEntry& e : entries) writes.push_back({std::move(e)});
  return raw_log(std::move(writes));
}

// The same entries as an older version wrote them: bytes 1..3 zero.
std::vector<std::byte> legacy_log(std::vector<WalEntry> entries) {
  // Each entry's data_len sits at offset 12, past the zeroed bytes. The loop reads it first and
  // then steps over the header and data to the next entry.
  auto bytes = raw_log(std::move(entries));
  for (size_t at = 0; at < bytes.size();) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + at + 12, 4);
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(at) + 1, 3, std::byte{0});
    at += kWalHeaderSize + length;
  }
  return bytes;
}

// An entry larger than a page, so that a lost page can leave a hole.
WalEntry big(std::string_view id) { return insert(id, std::vector<float>(3000, 1.0f)); }

// Zeroes one whole 4096-byte page, as a power loss that lost that page would leave it.
void zero_page(std::vector<std::byte>& bytes, size_t page) {
  std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(page * 4096), 4096, std::byte{0});
}

// A crash mid-append leaves a torn tail: the whole last write is dropped on
// reading, cut off at open, and the next append lands where the intact log
// ends.
TEST_F(WalTest, TornTailIsDroppedAndCutOffBeforeNewAppends) {
  // Each small insert is 42 bytes, so intact is 84 bytes. The batch behind it starts with a
  // 25-byte delete. The 12000-byte vector of c then covers page 1 (4096 to 8191) entirely.
  const auto intact = raw_log({insert("a"), insert("b")});
  const auto whole = raw_log({insert("a"), insert("b"), insert("c")});
  // The entry being appended.
  const std::vector<std::byte> third(whole.begin() + static_cast<ptrdiff_t>(intact.size()),
                                     whole.end());
  const auto batch_after_intact = [&] {
    std::vector<std::vector<WalEntry>> writes;
    writes.push_back({insert("a")});
    writes.push_back({insert("b")});
    writes.push_back({*WalEntry::delete_node("a"), big("c"), *WalEntry::delete_node("b")});
    return raw_log(std::move(writes));
  }();
  struct Case {
    const char* name;
    std::vector<std::byte> log;
  };
  auto with_tail = [&](std::span<const std::byte> tail) {
    auto log = intact;
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
  };
  auto hole_in_batch = batch_after_intact;
  zero_page(hole_in_batch, 1);  // inside c; the delete of b behind it is intact
  auto batch_without_its_end = batch_after_intact;
  batch_without_its_end.resize(batch_without_its_end.size() - 25);  // the last delete
  // Zeroes from the end of intact up to 4096, so the batch's opening delete and the start of c are
  // gone.
  auto first_page_lost = batch_after_intact;
  std::fill(first_page_lost.begin() + static_cast<ptrdiff_t>(intact.size()),
            first_page_lost.begin() + 4096, std::byte{0});
  const Case cases[] = {
      {"header cut short", with_tail(std::span(third).first(11))},
      {"data cut short", with_tail(std::span(third).first(third.size() - 1))},
      {"zeros where the file grew", with_tail(std::vector<std::byte>(third.size()))},
      {"a mebibyte of zeros", with_tail(std::vector<std::byte>(1 << 20))},
      {"nothing", intact},
      {"a batch cut after an entry announcing more", batch_without_its_end},
      {"a batch with a lost page and intact entries behind it", hole_in_batch},
      {"a batch whose first page was lost", first_page_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.log);
    // Every case, from a short header to a lost first page of a batch, falls back to the two
    // intact entries.
    EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mem_.contents(kWalPath), intact);  // cut at open
    {
      Wal wal = open();
      EXPECT_EQ(wal.len(), 2u);
      // The dropped entries' timestamps are given out again, so d gets timestamp 2.
      EXPECT_EQ(wal.next_timestamp(), 2u);
      ASSERT_TRUE(wal.append_and_sync(insert("d")));
    }
    EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b", "d"}));
  }
  // The whole batch, as written, replays.
  write_log(batch_after_intact);
  EXPECT_EQ(replayed(), (std::vector<std::string>{"a", "b", "-a", "c", "-b"}));
}

// Damage that no lost page explains fails the open with the file and the
// offset of the damaged entry, and leaves the file as it was.
TEST_F(WalTest, DamageIsReportedNeverCutOrSkipped) {
  const auto log = raw_log({insert("a"), insert("b"), WalEntry::checkpoint(), insert("c")});
  // With 20-byte headers and 22-byte insert payloads, each insert is 42 bytes. So b starts at 42,
  // the checkpoint (a header alone) at 84, and c at 104.
  const size_t entry = kWalHeaderSize + insert("a").data.size();
  const size_t b_at = entry;
  const size_t checkpoint_at = 2 * entry;
  const size_t c_at = 2 * entry + kWalHeaderSize;
  auto flipped = [&](std::vector<std::byte> bytes, size_t at, uint8_t bit) {
    bytes[at] ^= static_cast<std::byte>(bit);
    return bytes;
  };
  // A valid header of another type over an entry's data.
  auto retyped = [&](std::vector<std::byte> bytes, size_t at, uint8_t type) {
    // Copies the timestamp, length and checksum from the existing header, so that only the type
    // changes.
    WalEntry e;
    e.type = static_cast<WalEntryType>(type);
    std::memcpy(&e.timestamp, bytes.data() + at + 4, 8);
    uint32_t length;
    std::memcpy(&length, bytes.data() + at + 12, 4);
    std::memcpy(&e.checksum, bytes.data() + at + 16, 4);
    e.data.resize(length);
    // Encoding again gives a valid header check for the new type. The open then fails on the type
    // or payload, not on the header.
    auto header = e.encode();
    std::copy_n(header.begin(), kWalHeaderSize, bytes.begin() + static_cast<ptrdiff_t>(at));
    return bytes;
  };
  // A hole in a write that a later write follows.
  auto hole_then_write = raw_log({big("x"), insert("y")});
  // The hole is inside x, and the later write y follows it. This is not a torn final write, so it
  // is reported instead of cut.
  zero_page(hole_then_write, 1);
  const auto legacy = legacy_log({insert("a"), insert("b"), WalEntry::checkpoint(), insert("c")});
  auto legacy_length = legacy;
  // Sets b's length to the whole file size. The checkpoint at offset 84 is still intact, so the
  // overlong length cannot be a torn tail.
  const uint32_t past_end = static_cast<uint32_t>(legacy.size());
  std::memcpy(legacy_length.data() + b_at + 12, &past_end, 4);
  auto legacy_last_length = legacy;
  // Flipping 0x40 turns c's length from 22 into 86. The 22 bytes actually present still match its
  // checksum, which the error names.
  legacy_last_length[c_at + 12] ^= std::byte{0x40};
  auto legacy_oversized = legacy;
  // One byte over the 104857600-byte limit that the legacy path checks.
  const uint32_t huge = 104857601;
  std::memcpy(legacy_oversized.data() + b_at + 12, &huge, 4);
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    size_t offset;
    std::string reason;
  };
  const Case cases[] = {
      {"a middle entry's length", flipped(log, b_at + 13, 0x40), b_at, "header check fails"},
      {"a middle entry's type", flipped(log, b_at, 0x02), b_at, "header check fails"},
      {"a middle entry's timestamp", flipped(log, b_at + 4, 0x01), b_at, "header check fails"},
      {"a middle entry's flags", flipped(log, b_at + 1, 0x01), b_at, "header check fails"},
      {"a middle entry's data", flipped(log, b_at + 30, 0x10), b_at, "data checksum fails"},
      {"the last entry's data", flipped(log, log.size() - 1, 0x01), c_at, "data checksum fails"},
      {"the last entry's header", flipped(log, c_at + 17, 0x01), c_at, "header check fails"},
      {"an empty entry with a checksum", flipped(log, checkpoint_at + 16, 0x01), checkpoint_at,
       "header check fails"},
      {"a newer writer's entry type", retyped(log, checkpoint_at, 50), checkpoint_at,
       "entry type 50 is unknown to this version"},
      {"a checkpoint carrying data", retyped(log, b_at, 100), b_at,
       "checkpoint entry carries data"},
      {"a payload its type cannot hold", retyped(log, b_at, 4), b_at,
       "failed to fill whole buffer"},
      {"a lost page followed by a later write", hole_then_write, 0, "entry with a hole"},
      {"an old entry's type", flipped(legacy, b_at, 0x33), b_at, "Unknown WAL entry type: 50"},
      {"an old entry's length past the end", legacy_length, b_at,
       "entry runs past the end of the file, but an intact entry follows at offset 84"},
      {"the last old entry's length past the end", legacy_last_length, c_at,
       "entry length 86 runs past the end of the file, but the 22 bytes there match its "
       "checksum"},
      {"an old entry's oversized length", legacy_oversized, b_at,
       "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)"},
      {"an old entry's data", flipped(legacy, b_at + 30, 0x01), b_at, "data checksum fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.bytes);
    auto refused = Wal::open(mem_, kWalPath);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
    const std::string message = refused.error().message();
    // Only the prefix is compared: the file, the damaged entry's offset and the reason, whatever
    // detail follows.
    EXPECT_TRUE(message.starts_with(fmt::format("Write-ahead log {} is damaged at offset {}: {}",
                                                kWalPath, c.offset, c.reason)))
        << message;
    // The failed open leaves every byte in place, with nothing cut or rewritten.
    EXPECT_EQ(mem_.contents(kWalPath), c.bytes);
  }
}

// Logs written before the header check (bytes 1..3 zero) are read as they
// were, and new entries may follow them.
TEST_F(WalTest, OldLogsStayReadable) {
  write_log(legacy_log({insert("a"), WalEntry::checkpoint(), insert("b"), insert("c")}));
  EXPECT_EQ(replayed(), (std::vector<std::string>{"b", "c"}));
  {
    Wal wal = open();
    // The four legacy entries took timestamps 0 to 3, so the next is 4.
    EXPECT_EQ(wal.next_timestamp(), 4u);
    ASSERT_TRUE(wal.append_and_sync(insert("d")));
  }
  EXPECT_EQ(replayed(), (std::vector<std::string>{"b", "c", "d"}));
  // Their torn tail is dropped as before.
  auto torn = legacy_log({insert("a"), insert("b")});
  // Removing the last 3 bytes cuts into b's data. Even in the legacy format, that final write is
  // dropped as torn.
  torn.resize(torn.size() - 3);
  write_log(torn);
  EXPECT_EQ(replayed(), (std::vector<std::string>{"a"}));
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
  // After one truncation the meta file holds four u64 words, the last of them the epoch.
  std::vector<std::byte> expected_meta;
  for (uint64_t word : {0, 1, 0, 1}) put_u64(expected_meta, word);
  EXPECT_EQ(mem_.contents(kMetaPath), expected_meta);
  {
    Wal wal = open();  // empty log: the epoch still comes from the meta file
    EXPECT_EQ(wal.truncation_epoch(), 1u);
    // The log is empty, yet timestamps do not restart: c gets 2, after a and b's 0 and 1.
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
  // Without the fourth word the epoch reads 0. The second word still sets the next timestamp one
  // higher: 9 gives 10, as 1 gave 2 above.
  EXPECT_EQ(reopened.truncation_epoch(), 0u);
  EXPECT_EQ(reopened.next_timestamp(), 10u);
}

TEST_F(WalTest, FailedWritesAreCutOffAndFailedSyncsAreSticky) {
  FaultFs fs(mem_);
  {
    Wal wal = open(fs);
    ASSERT_TRUE(wal.append_and_sync(insert("a")));
    // The first write after this stores 7 bytes and fails, leaving part of b's header. That part
    // is cut off, so c follows a directly in the file.
    fs.tear_nth_write(1, 7);  // a full disk in the middle of an entry
    EXPECT_FALSE(wal.append(insert("b")));
    ASSERT_TRUE(wal.append_and_sync(insert("c")));
    // Once a sync fails, the Wal refuses every later append and truncate, since the state of
    // unsynced data is no longer known.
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
// was not synced (all of it, or any choice of its pages), reopen: the log
// replays every acknowledged entry exactly once, nothing that was never
// written, and accepts new entries.
TEST_F(WalTest, CrashLoopReplaysExactlyTheAcknowledgedEntries) {
  // Workload: a, b, truncate, c, a batch of three (one larger than a page),
  // d; each write synced.
  const std::vector<std::vector<std::string>> steps = {{"a"}, {"b"}, {}, {"c"}, {"-c", "e", "-x"},
                                                       {"d"}};
  // e is larger than a page, so a torn power loss can lose one of its pages while others survive.
  auto entry_for = [](const std::string& id) {
    if (id.starts_with("-")) return *WalEntry::delete_node(id.substr(1));
    return id == "e" ? big(id) : insert(id);
  };
  struct Outcome {
    std::vector<std::string> acknowledged;  // since the last completed truncation
    std::vector<std::string> in_flight;     // a write that did not return success
    bool truncating = false;                // a truncation that did not return success
  };
  // Runs the workload until the first failure and records in `out` what was acknowledged, what was
  // in flight and whether a truncation was pending.
  auto run = [&](FileSystem& fs, Outcome& out) {
    auto wal = Wal::open(fs, kWalPath);
    if (!wal) return;
    for (const auto& step : steps) {
      if (step.empty()) {
        out.truncating = true;
        if (!wal->truncate()) return;
        out.truncating = false;
        out.acknowledged.clear();
        continue;
      }
      out.in_flight = step;
      std::vector<WalEntry> entries;
      for (const auto& id : step) entries.push_back(entry_for(id));
      // A step counts as acknowledged only after both the batch append and the sync succeed.
      if (!wal->append_batch(entries) || !wal->sync()) return;
      out.in_flight.clear();
      out.acknowledged.insert(out.acknowledged.end(), step.begin(), step.end());
    }
  };
  uint64_t total = 0;
  {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    FaultFs fs(mem);
    Outcome out;
    run(fs, out);
    // A full run keeps only what followed the truncation.
    ASSERT_EQ(out.acknowledged, (std::vector<std::string>{"c", "-c", "e", "-x", "d"}));
    total = fs.mutation_count();
  }
  struct Crash {
    CrashMode mode;
    uint64_t seed;
  };
  std::vector<Crash> crashes = {{CrashMode::kPowerLoss, 0}, {CrashMode::kProcessCrash, 0}};
  // Each seed makes a different choice of which unsynced pages a torn power loss keeps.
  for (uint64_t seed = 1; seed <= 8; ++seed) crashes.push_back({CrashMode::kTornPowerLoss, seed});
  for (const Crash& crash : crashes) {
    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(crash.mode) << " seed "
                                      << crash.seed << " stop after " << n);
      MemFs mem;
      ASSERT_TRUE(mem.create_dirs("/db"));
      Outcome out;
      {
        FaultFs fs(mem);
        fs.stop_after(n);
        run(fs, out);
      }
      mem.crash(crash.mode, crash.seed);
      auto wal = Wal::open(mem, kWalPath);
      ASSERT_TRUE(wal) << wal.error().message();
      const auto ids = ids_of(*wal->pending_entries());
      // Acknowledged entries come back, in order, each once; beyond them
      // only the whole write in flight may appear. An interrupted
      // truncation leaves the old entries or none.
      std::vector<std::vector<std::string>> allowed = {out.acknowledged};
      if (!out.in_flight.empty()) {
        allowed.push_back(out.acknowledged);
        allowed.back().insert(allowed.back().end(), out.in_flight.begin(), out.in_flight.end());
      }
      if (out.truncating) allowed.push_back({});
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), ids), allowed.end())
          << testing::PrintToString(ids);
      // After any crash the log still accepts a write. The reopen shows z last, with exactly one
      // more entry than before.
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
