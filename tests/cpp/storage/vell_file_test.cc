/*
 * Tests VellFile, a database file that holds a header page, optional segments, a manifest, and a
 * footer that locates the manifest. Creation writes a file that survives power loss right away.
 * rewrite replaces the whole file with new manifest and segment bytes. Open refuses damaged files
 * with Corruption and files that already have an owner with Locked. The fixture keeps a MemFs
 * whose /db directory exists. Tests crash it, edit its bytes, or wrap it in RacingFs or FaultFs.
 * This drives an opener into the gap between its open and its lock, and stops or fails a rewrite
 * at each file-system mutation. Each test reopens the file to see what reached storage.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "testing/forwarding_fs.h"
#include "testing/test_bytes.h"
#include "vellox/common/crc32.h"
#include "vellox/common/mem_fs.h"
#include "vellox/storage/file_names.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/vell_file.h"

namespace vellox {
namespace {

constexpr const char* kPath = "/db/x.vell";

// Every field differs from VellSettings{}, so a later open_or_create with defaults can prove that
// the stored header is used, not the settings passed in.
VellSettings cosine_settings() {
  VellSettings s;
  s.dimensions = 3;
  s.metric = Metric::Cosine;
  s.hnsw_m = 32;
  s.hnsw_ef_construction = 150;
  s.hnsw_ef_search = 70;
  s.quantized = true;
  return s;
}

// Two live ids at indexes 0 and 2, with index 1 deleted, so max_node_id is 2 and live_count is 2.
// Later tests use an id_to_index of size 2 to tell these contents from a freshly created file's
// empty manifest.
VellContents sample_contents() {
  VellContents c;
  c.manifest.max_node_id = 2;
  c.manifest.deleted.add(1);
  c.manifest.id_to_index = {{"a", 0}, {"c", 2}};
  c.manifest.index_to_id = {{0, "a"}, {2, "c"}};
  c.manifest.metadata = {{0, R"({"k":1})"}};
  c.manifest.metadata_index = ByteBuffer{std::byte{1}, std::byte{2}};
  c.manifest.edge_store_bytes = ByteBuffer{};
  c.live_count = 2;
  return c;
}

class VellFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_.create_dirs("/db")); }

  // Returns the owning VellFile. While it lives, other opens of kPath get Locked; destroying it,
  // or the object it is moved into, releases the claim.
  VellFile create() {
    auto vell = VellFile::open_or_create(mem_, kPath, cosine_settings());
    EXPECT_TRUE(vell) << vell.error().message();
    return std::move(*vell);
  }

  // Reduces open's Result to a Status, so callers compare only the error. Any VellFile opened here
  // is dropped at once and does not keep the claim.
  Status open_status() {
    auto vell = VellFile::open(mem_, kPath);
    if (!vell) return fail(vell.error());
    return ok();
  }

  MemFs mem_;
};

TEST_F(VellFileTest, NewFileHoldsItsSettingsAsSoonAsItExists) {
  bool created = false;
  {
    // The out-parameter reports whether this call made the file; it is set to false when an
    // existing file was opened.
    auto vell = VellFile::open_or_create(mem_, kPath, cosine_settings(), &created);
    ASSERT_TRUE(vell);
    EXPECT_TRUE(created);
    EXPECT_EQ(vell->checkpoint_sequence(), 1u);
  }
  // A power loss drops data that was not synced. The header and settings read back below must
  // therefore have been synced during creation itself.
  mem_.crash(CrashMode::kPowerLoss);
  const auto bytes = mem_.contents(kPath);
  ASSERT_GT(bytes.size(), kVellHeaderSize);
  // A new file's manifest follows the header page directly.
  uint64_t manifest_offset;
  std::memcpy(&manifest_offset, bytes.data() + bytes.size() - 56, 8);
  EXPECT_EQ(manifest_offset, 4096u);

  // Passing default settings to an existing file changes nothing: the header keeps the values
  // written at creation, and created comes back false.
  auto vell = VellFile::open_or_create(mem_, kPath, VellSettings{}, &created);
  ASSERT_TRUE(vell) << vell.error().message();
  EXPECT_FALSE(created);
  EXPECT_EQ(vell->header().dimensions, 3u);
  EXPECT_EQ(vell->header().metric, Metric::Cosine);
  EXPECT_EQ(vell->header().hnsw_m, 32u);
  EXPECT_EQ(vell->header().hnsw_ef_construction, 150u);
  EXPECT_EQ(vell->header().hnsw_ef_search, 70u);
  EXPECT_TRUE(vell->is_quantized());
  EXPECT_EQ(vell->header().quantization, QuantizationCode::Sq8);
}

TEST_F(VellFileTest, RewriteRoundTripsTheManifestAndSegments) {
  VellFile vell = create();
  // The index segment is 10000 bytes and starts at 8192. The next segment's expected offset,
  // 24576, is the first multiple of 8192 past 8192 + 10000 = 18192.
  const ByteBuffer hnsw(10000, std::byte{7});
  const ByteBuffer tokens(5, std::byte{9});
  VellContents contents = sample_contents();
  contents.hnsw_bytes = hnsw;
  contents.multivec_bytes = tokens;
  // The config value and HNSW parameters are set before rewrite. The reopened header shows hnsw_m
  // 8 and generation 4, so the rewrite carries these pending changes into the new file.
  vell.put_config(kConfigSegmentsGeneration, 4);
  vell.set_hnsw_params(8, 40, 20);
  ASSERT_TRUE(vell.rewrite(contents));
  // The sequence is 1 on creation and goes up by one with each successful rewrite.
  EXPECT_EQ(vell.checkpoint_sequence(), 2u);
  const std::vector<NodeLocation> expected_nodes = {{8192, 10000, SegmentType::IndexMetadata},
                                                    {24576, 5, SegmentType::MultiVectors}};
  EXPECT_EQ(vell.manifest().nodes, expected_nodes);
  {
    VellFile moved = std::move(vell);  // closes nothing; the lock moves along
  }

  auto reopened = VellFile::open(mem_, kPath);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const VellManifest& m = reopened->manifest();
  EXPECT_EQ(m.nodes, expected_nodes);
  EXPECT_EQ(m.max_node_id, 2u);
  EXPECT_TRUE(m.deleted.contains(1));
  EXPECT_EQ(m.id_to_index, contents.manifest.id_to_index);
  EXPECT_EQ(m.index_to_id, contents.manifest.index_to_id);
  EXPECT_EQ(m.metadata, contents.manifest.metadata);
  EXPECT_EQ(m.metadata_index, contents.manifest.metadata_index);
  EXPECT_EQ(m.edge_store_bytes, ByteBuffer{});
  EXPECT_FALSE(m.sparse_index_bytes);
  // The header count comes from live_count in the contents (2), and the kConfigCount entry below
  // holds the same value.
  EXPECT_EQ(reopened->header().count, 2u);
  EXPECT_EQ(reopened->header().hnsw_m, 8u);
  EXPECT_EQ(reopened->get_config(kConfigSegmentsGeneration), 4u);
  EXPECT_EQ(reopened->get_config(kConfigCount), 2u);
  EXPECT_EQ(reopened->checkpoint_sequence(), 2u);
  auto segment = reopened->find_segment(SegmentType::MultiVectors);
  ASSERT_TRUE(segment);
  EXPECT_EQ(*reopened->read_segment(*segment), tokens);
  EXPECT_EQ(*reopened->read_segment(*reopened->find_segment(SegmentType::IndexMetadata)), hnsw);
  // A location that starts at the file's current size lies wholly past the end, so read_segment
  // fails instead of returning short data.
  EXPECT_FALSE(reopened->read_segment({mem_.contents(kPath).size(), 1, SegmentType::Vectors}));
  EXPECT_FALSE(reopened->find_segment(SegmentType::SparseVectors));
}

// A newly created file has its manifest at 4096; after a rewrite without segments it sits at 8192.
TEST_F(VellFileTest, RewriteWithoutSegmentsPutsTheManifestAt8192) {
  VellFile vell = create();
  ASSERT_TRUE(vell.rewrite(sample_contents()));
  const auto bytes = mem_.contents(kPath);
  uint64_t manifest_offset;
  std::memcpy(&manifest_offset, bytes.data() + bytes.size() - 56, 8);
  EXPECT_EQ(manifest_offset, 8192u);
}

TEST_F(VellFileTest, OversizedSegmentIsRefusedBeforeAnythingIsWritten) {
  VellFile vell = create();
  const auto before = mem_.contents(kPath);
  const std::byte one{0};
  VellContents contents = sample_contents();
  // Only the length is looked at before the refusal.
  contents.hnsw_bytes = std::span<const std::byte>(&one, size_t{UINT32_MAX} + 1);
  // The length is over UINT32_MAX, so the segment is refused. The byte comparison below shows that
  // not even a partial write reached the file.
  auto refused = vell.rewrite(contents);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kVellSegmentTooLong);
  EXPECT_EQ(mem_.contents(kPath), before);
}

// Rewrites the footer of the current file (with a valid CRC) so that it
// points elsewhere.
void point_footer(MemFs& mem, uint64_t manifest_offset) {
  auto bytes = mem.contents(kPath);
  // The footer's second field is set to the current size minus the footer size. Encoding gives a
  // valid CRC, so only the manifest pointer is wrong when the footer replaces the last
  // kVellFooterSize bytes.
  const auto footer = encode_vell_footer({manifest_offset, bytes.size() - kVellFooterSize});
  std::memcpy(bytes.data() + bytes.size() - kVellFooterSize, footer.data(), footer.size());
  mem.set_contents(kPath, bytes);
}

TEST_F(VellFileTest, DamagedFilesFailWithTheirMessages) {
  // Files lacking the magic get this message, while every case still reports
  // ErrorKind::Corruption.
  const std::string kNotADatabase = fmt::format("{} is not a vellox database", kPath);
  struct Case {
    const char* name;
    std::function<void(MemFs&)> damage;
    std::string message;
  };
  // Wraps a change to the file's bytes into a damage step that reads the file, applies the change
  // and writes it back.
  auto edit = [](std::function<void(std::vector<std::byte>&)> change) {
    return [change](MemFs& mem) {
      auto bytes = mem.contents(kPath);
      change(bytes);
      mem.set_contents(kPath, bytes);
    };
  };
  // Reads the manifest offset from the footer at the same distance from the end as the creation
  // test, so cases can damage the manifest itself.
  auto manifest_offset = [](const std::vector<std::byte>& bytes) {
    uint64_t offset;
    std::memcpy(&offset, bytes.data() + bytes.size() - 56, 8);
    return offset;
  };
  // Footer damage, magic damage and manifest damage each map to their own constant message.
  // Pointing the footer near the end or at UINT64_MAX - 3 separates a manifest header past the end
  // from an offset whose addition overflows.
  const Case cases[] = {
      {"cut to 4159 bytes", edit([](auto& b) { b.resize(4159); }), kVellBadFooter},
      {"cut to 4160 bytes", edit([](auto& b) { b.resize(4160); }), kVellBadFooter},
      {"footer byte flipped", edit([](auto& b) { b[b.size() - 50] ^= std::byte{1}; }),
       kVellBadFooter},
      // Files that do not start with the magic were never written here.
      {"header magic", edit([](auto& b) { b[0] = std::byte{'X'}; }), kNotADatabase},
      {"zeros", edit([](auto& b) { b.assign(8192, std::byte{0}); }), kNotADatabase},
      {"three bytes of text", edit([](auto& b) { b.assign(3, std::byte{'x'}); }), kNotADatabase},
      {"manifest byte flipped",
       edit([&](auto& b) { b[manifest_offset(b) + 9] ^= std::byte{0x40}; }),
       kVellManifestCrcMismatch},
      {"manifest length too long", edit([&](auto& b) { b[manifest_offset(b)] = std::byte{0xFF}; }),
       kVellManifestDataOutOfBounds},
      {"manifest header past the end",
       [](MemFs& mem) { point_footer(mem, mem.contents(kPath).size() - 4); },
       kVellManifestHeaderOutOfBounds},
      {"manifest offset overflow", [](MemFs& mem) { point_footer(mem, UINT64_MAX - 3); },
       kVellManifestOffsetOverflow},
      {"manifest undecodable", edit([&](auto& b) {
         // An empty manifest with a valid CRC.
         const uint64_t at = manifest_offset(b);
         const uint32_t zero_crc = crc32({});
         // The manifest's first four bytes become a zero length and the next four the CRC of no
         // bytes. The checksum check passes, and decoding an empty manifest fails with the
         // decoder's own message.
         std::memset(b.data() + at, 0, 4);
         std::memcpy(b.data() + at + 4, &zero_crc, 4);
       }),
       "Failed to decode manifest: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh MemFs and a newly created file, so damage from one case does
    // not carry into the next.
    MemFs fresh;
    mem_ = std::move(fresh);
    ASSERT_TRUE(mem_.create_dirs("/db"));
    {
      // The VellFile from create() is dropped at the end of this block, releasing its claim before
      // the file is damaged and reopened.
      create();
    }
    c.damage(mem_);
    auto opened = open_status();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::Corruption);
    EXPECT_EQ(opened.error().message(), c.message);
    // Damage is reported, never silently replaced by a new database.
    EXPECT_FALSE(VellFile::open_or_create(mem_, kPath, VellSettings{}));
  }
}

// A zero-length file counts as a creation that never finished: open_or_create initializes it with
// the given settings and reports created, instead of calling it corrupt.
TEST_F(VellFileTest, EmptyFileLeftByAnInterruptedCreationIsInitialized) {
  mem_.set_contents(kPath, {});
  bool created = false;
  auto vell = VellFile::open_or_create(mem_, kPath, cosine_settings(), &created);
  ASSERT_TRUE(vell) << vell.error().message();
  EXPECT_TRUE(created);
  EXPECT_EQ(vell->header().metric, Metric::Cosine);
}

// In this encoding, byte 21 holds the metric and byte 20 the quantization. The unknown values 7
// and 9 decode to L2 and F32, while 4 decodes as Pq.
TEST(VellHeader, UnknownMetricAndQuantizationBytesReadAsDefaults) {
  VellHeader header;
  auto page = encode_vell_header(header);
  page[21] = std::byte{7};
  page[20] = std::byte{9};
  auto decoded = decode_vell_header(page);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->metric, Metric::L2);
  EXPECT_EQ(decoded->quantization, QuantizationCode::F32);
  page[20] = std::byte{4};
  EXPECT_EQ(decode_vell_header(page)->quantization, QuantizationCode::Pq);
}

TEST_F(VellFileTest, OneOwnerAtATimeAcrossRewrites) {
  VellFile owner = create();
  auto second = VellFile::open(mem_, kPath);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  EXPECT_EQ(second.error().message(), kVellLocked);
  // A creation attempt does not truncate or rewrite the owner's file.
  const auto before = mem_.contents(kPath);
  // open_or_create on a locked file fails with Locked before touching it; the byte comparison
  // shows the owner's file is neither truncated nor rewritten.
  EXPECT_EQ(VellFile::open_or_create(mem_, kPath, VellSettings{}).error().kind(),
            ErrorKind::Locked);
  EXPECT_EQ(mem_.contents(kPath), before);

  ASSERT_TRUE(owner.rewrite(sample_contents()));
  // The rewrite puts a new file under the name, and the owner's claim covers that new file too.
  EXPECT_EQ(VellFile::open(mem_, kPath).error().kind(), ErrorKind::Locked);
  {
    // Moving into a scoped local destroys the owner at the end of the block, which frees the file
    // for the open below.
    VellFile gone = std::move(owner);
  }
  EXPECT_TRUE(VellFile::open(mem_, kPath));
}

// A MemFs file whose lock never refuses, as where locks belong to the
// process rather than to the open file.
class SharedLockFile final : public File {
 public:
  // Forwards every File operation to the wrapped MemFs file except lock_exclusive. Only the
  // in-process check inside VellFile can then refuse a second opener.
  explicit SharedLockFile(std::unique_ptr<File> base)
      : File(base->path()), base_(std::move(base)) {}
  Result<size_t> read_at(uint64_t o, std::span<std::byte> out) override {
    return base_->read_at(o, out);
  }
  Status write_at(uint64_t o, std::span<const std::byte> b) override {
    return base_->write_at(o, b);
  }
  Status sync() override { return base_->sync(); }
  Status truncate(uint64_t length) override { return base_->truncate(length); }
  Result<uint64_t> size() override { return base_->size(); }
  // Always succeeds, like a lock held per process that the same process can take again.
  Status lock_exclusive() override { return ok(); }
  Result<FileIdentity> identity() override { return base_->identity(); }
  Result<std::unique_ptr<MappedRegion>> map_readonly(MapAdvice a) override {
    return base_->map_readonly(a);
  }
  Result<std::unique_ptr<MappedRegion>> map_range(uint64_t o, uint64_t n,
                                                  std::span<const MapAdvice> a) override {
    return base_->map_range(o, n, a);
  }

 private:
  // The wrapped MemFs file, owned here; all calls except locking go to it.
  std::unique_ptr<File> base_;
};

// Opens on MemFs, running a hook right after the first open of `path`
// returns: the moment between an opener's open and its lock. With
// `shared_locks`, locks never refuse.
class RacingFs final : public ForwardingFs {
 public:
  explicit RacingFs(MemFs& base) : ForwardingFs(base) {}
  // Runs at most once: open clears it before calling it. A hook that itself opens files, such as a
  // rewrite, therefore does not trigger itself again.
  std::function<void()> after_first_open;
  bool shared_locks = false;

  // Opens on the base first and then runs the hook. The hook thus acts after the caller has a
  // handle but before the caller can lock it.
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    auto file = base().open(path, mode);
    if (after_first_open) std::exchange(after_first_open, nullptr)();
    // Only successful opens are wrapped; errors from the base pass through unchanged.
    if (file && shared_locks) return std::make_unique<SharedLockFile>(std::move(*file));
    return file;
  }
};

TEST_F(VellFileTest, ASecondOpenInTheProcessIsRefusedWhereLocksDoNotRefuseIt) {
  RacingFs shared(mem_);
  shared.shared_locks = true;
  auto owner = VellFile::open_or_create(shared, kPath, VellSettings{});
  ASSERT_TRUE(owner) << owner.error().message();
  auto expect_refused = [&] {
    auto second = VellFile::open(shared, kPath);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
    EXPECT_EQ(second.error().message(), kVellLocked);
    // The single cause names the in-process claim, because SharedLockFile's lock never refuses.
    EXPECT_EQ(second.error().causes(),
              std::vector<std::string>{"/db/x.vell is already open in this process"});
  };
  expect_refused();
  // A rewrite puts a new file under the name; the claim moves with it.
  ASSERT_TRUE(owner->rewrite(sample_contents()));
  expect_refused();
  {
    // Destroying the owner drops the in-process claim, so a later open on the same wrapper
    // succeeds.
    VellFile gone = std::move(*owner);
  }
  EXPECT_TRUE(VellFile::open(shared, kPath));
}

TEST_F(VellFileTest, OpenerThatLocksAReplacedFileIsNotASecondOwner) {
  // Held through a unique_ptr so the hook can destroy the owner mid-open with reset().
  auto owner = std::make_unique<VellFile>(create());
  RacingFs racing(mem_);
  // Between the opener's open and its lock, the owner rewrites (the opener
  // now holds the old file) and then closes: the old file's lock is free.
  racing.after_first_open = [&] {
    ASSERT_TRUE(owner->rewrite(sample_contents()));
    // After the rewrite the owner holds the new file. Destroying it leaves the opener holding the
    // replaced file, which is no longer locked.
    owner.reset();
  };
  auto opener = VellFile::open(racing, kPath);
  // The old file was replaced, so the opener retried on the live one; with
  // the owner gone it now owns the live file, with the rewritten contents.
  ASSERT_TRUE(opener) << opener.error().message();
  // Two ids are the rewritten sample contents, not the empty manifest of the replaced file, so the
  // opener ended up on the live file.
  EXPECT_EQ(opener->manifest().id_to_index.size(), 2u);

  // And while an owner holds the live file, a racing opener gets Locked.
  auto holder = VellFile::open(mem_, kPath);
  EXPECT_FALSE(holder);  // `opener` owns it
  // This time the owner rewrites during the racing open but stays alive. The opener's retry meets
  // a held lock and returns Locked.
  racing.after_first_open = [&] { ASSERT_TRUE(opener->rewrite(sample_contents())); };
  auto late = VellFile::open(racing, kPath);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Locked);
}

// Whatever the rewrite's last operation before a power loss, the file opens
// with the previous or the new contents; a rewrite reported as successful
// survives. After an injected failure the owner keeps a usable, locked file.
TEST_F(VellFileTest, RewriteIsAtomicUnderCrashesAndFaults) {
  // A dry run counts the mutations of one full rewrite, so the loop below can stop after each one
  // from 1 to total.
  uint64_t total = 0;
  {
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    ASSERT_TRUE(VellFile::open_or_create(mem, kPath, VellSettings{}));
    FaultFs fs(mem);
    auto vell = VellFile::open(fs, kPath);
    ASSERT_TRUE(vell->rewrite(sample_contents()));
    total = fs.mutation_count();
  }
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    ASSERT_TRUE(VellFile::open_or_create(mem, kPath, VellSettings{}));
    bool reported_ok;
    {
      FaultFs fs(mem);
      auto vell = VellFile::open(fs, kPath);
      ASSERT_TRUE(vell);
      fs.stop_after(n);
      // Every mutation after the first n is refused. The rewrite may report failure, and whatever
      // it left behind is then crashed below.
      reported_ok = static_cast<bool>(vell->rewrite(sample_contents()));
    }
    // The crash happens after FaultFs and the VellFile are gone, so the reopen below is not
    // refused by the earlier owner.
    mem.crash(CrashMode::kPowerLoss);
    auto reopened = VellFile::open(mem, kPath);
    ASSERT_TRUE(reopened) << reopened.error().message();
    const size_t ids = reopened->manifest().id_to_index.size();
    // 0 ids are the freshly created empty manifest and 2 are the sample contents; no crash point
    // may produce anything else.
    EXPECT_TRUE(ids == 0 || ids == 2);
    if (reported_ok) {
      EXPECT_EQ(ids, 2u);
    }
  }
  // Each kind of operation fails once, the first time it is used. The owner stays locked and can
  // retry.
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    MemFs mem;
    ASSERT_TRUE(mem.create_dirs("/db"));
    ASSERT_TRUE(VellFile::open_or_create(mem, kPath, VellSettings{}));
    FaultFs fs(mem);
    auto vell = VellFile::open(fs, kPath);
    fs.fail_nth(op, 1);
    EXPECT_FALSE(vell->rewrite(sample_contents()));
    EXPECT_EQ(VellFile::open(mem, kPath).error().kind(), ErrorKind::Locked);
    ASSERT_TRUE(vell->rewrite(sample_contents()));
    // With kSyncDir failing, the expected 3 means the failed rewrite still moved the sequence from
    // 1 to 2. For the other operations it stays at 1 and the retry makes it 2.
    EXPECT_EQ(vell->checkpoint_sequence(), op == FsOp::kSyncDir ? 3u : 2u);
  }
}

// compute_vell_path keeps a path whose last component already ends in lowercase ".vell" after a
// non-empty stem. Otherwise it appends ".vell", so "/a/.vell", "x.VELL", "vell" and "d.vell/db"
// all gain the suffix. The other helpers append their suffix to whatever path they get.
TEST(FileNames, SideFilesAppendToThePathGiven) {
  struct Case {
    const char* p;
    const char* vell;
  };
  const Case cases[] = {
      {"db", "db.vell"},         {"db.vell", "db.vell"},          {"/a/.vell", "/a/.vell.vell"},
      {"x.VELL", "x.VELL.vell"}, {"d.vell/db", "d.vell/db.vell"}, {"a.b.vell", "a.b.vell"},
      {"vell", "vell.vell"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_vell_path(c.p), c.vell) << c.p;
  EXPECT_EQ(compute_wal_path("db.vell"), "db.vell.wal");
  EXPECT_EQ(compute_wal_meta_path(compute_wal_path("db")), "db.wal.meta");
  EXPECT_EQ(compute_vecs_path("db"), "db.vecs");
  EXPECT_EQ(compute_records_path("db"), "db.records");
  EXPECT_EQ(segments_dir_for("db"), "db.segments");
}

}  // namespace
}  // namespace vellox
