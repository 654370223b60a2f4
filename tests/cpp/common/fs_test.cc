/*
 * Exercises the FileSystem abstraction in three settings: the POSIX implementation on a real
 * temporary directory, MemFs with its simulated crash modes, and FaultFs wrapped around MemFs to
 * inject failed, torn or halted operations. The MemFs tests fix which writes, creations and
 * renames each crash kind keeps. The FaultFs tests drive replace_file through every fault point
 * and require the target to end up with either the old or the new bytes. bytes_of and text_of let
 * expectations be written as plain text.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "vellox/common/fs.h"
#include "vellox/common/mem_fs.h"

namespace vellox {
namespace {

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fresh directory under the system temp dir, removed afterwards.
class PosixFsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, so it is given the string's writable buffer,
  // which then holds the created directory's name.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellox_fs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  FileSystem& fs_ = posix_fs();
  std::string dir_;
};

// write_at then append leave 11 bytes. read_at at offset 8 returns the 3 bytes that exist, while
// read_exact_at turns the same short read into Corruption. Mapping after truncate(0) gives an
// empty region rather than an error.
TEST_F(PosixFsTest, ReadsWritesTruncatesAndMaps) {
  auto file = fs_.open(path("a"), OpenMode::kCreate);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->write_at(0, bytes_of("hello")));
  ASSERT_TRUE((*file)->append(bytes_of(" world")));
  ASSERT_TRUE((*file)->sync());
  EXPECT_EQ(*(*file)->size(), 11u);
  EXPECT_EQ(*fs_.file_size(path("a")), 11u);

  std::vector<std::byte> out(5);
  ASSERT_TRUE((*file)->read_exact_at(6, out));
  EXPECT_EQ(text_of(out), "world");
  // Short reads at the end are counted, and read_exact_at refuses them.
  EXPECT_EQ(*(*file)->read_at(8, out), 3u);
  auto short_read = (*file)->read_exact_at(8, out);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), ErrorKind::Corruption);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");

  auto region = (*file)->map_readonly(MapAdvice::kRandom);
  ASSERT_TRUE(region);
  EXPECT_EQ(text_of((*region)->bytes()), "hello world");

  ASSERT_TRUE((*file)->truncate(0));
  EXPECT_EQ(*(*file)->size(), 0u);
  auto empty_region = (*file)->map_readonly(MapAdvice::kWillNeed);
  ASSERT_TRUE(empty_region);
  EXPECT_TRUE((*empty_region)->bytes().empty());
}

// Opening a missing file in kReadWrite mode is NotFound, not a creation. create_dirs succeeds when
// the path already exists. list_dir yields bare names, compared here as f then y.
TEST_F(PosixFsTest, MissingFilesAreNotFoundAndDirectoriesAreListed) {
  auto missing = fs_.open(path("nope"), OpenMode::kReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(*fs_.exists(path("nope")));

  ASSERT_TRUE(fs_.create_dirs(path("x/y/z")));
  ASSERT_TRUE(fs_.create_dirs(path("x/y/z")));  // existing is fine
  ASSERT_TRUE(fs_.open(path("x/f"), OpenMode::kCreate));
  EXPECT_EQ(*fs_.list_dir(path("x")), (std::vector<std::string>{"f", "y"}));
  ASSERT_TRUE(fs_.rename(path("x/f"), path("x/g")));
  ASSERT_TRUE(fs_.remove(path("x/g")));
  EXPECT_EQ(*fs_.list_dir(path("x")), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(fs_.sync_dir(path("x")));
}

// Writes to /dev/full fail with ENOSPC, so this checks the error surfaces as Io with the system's
// message text. Where the device is absent the test is skipped.
TEST_F(PosixFsTest, FullDiskIsAnIoError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto full = fs_.open("/dev/full", OpenMode::kReadWrite);
  ASSERT_TRUE(full);
  auto written = (*full)->write_at(0, bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  EXPECT_NE(written.error().message().find("No space left on device"), std::string::npos);
}

// lock_exclusive succeeds again for the handle that holds it. It is refused with Locked for a
// second handle in the same process and for another process. The forked child reports only through
// its exit code and leaves with _Exit, so gtest's teardown and exit handlers never run in it.
TEST_F(PosixFsTest, LockIsExclusiveAcrossOpenFilesAndProcesses) {
  auto first = fs_.open(path("db"), OpenMode::kCreate);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->lock_exclusive());
  ASSERT_TRUE((*first)->lock_exclusive());  // the holder may ask again

  auto second = fs_.open(path("db"), OpenMode::kReadWrite);
  ASSERT_TRUE(second);
  auto refused = (*second)->lock_exclusive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Locked);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = posix_fs().open(path("db"), OpenMode::kReadWrite);
    // lock_exclusive is called twice: the first call's result is only tested for failure, and the
    // second supplies the error whose kind is checked.
    const bool locked_out = other && !(*other)->lock_exclusive() &&
                            (*other)->lock_exclusive().error().kind() == ErrorKind::Locked;
    std::_Exit(locked_out ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->reset();  // closing releases the lock
  EXPECT_TRUE((*second)->lock_exclusive());
}

// Passing an output pointer hands back the new file's handle, still locked, after the temporary
// has replaced db. The identity match shows it is the file now named db, no db.tmp is left, and a
// fresh opener is locked out yet reads the new bytes.
TEST_F(PosixFsTest, LockedReplacementKeepsTheNewLiveFileLocked) {
  ASSERT_TRUE(replace_file(fs_, path("db"), bytes_of("old")));
  std::unique_ptr<File> live;
  auto replaced = replace_file(
      fs_, path("db"), [](File& f) { return f.write_at(0, bytes_of("new")); }, DirSync::kRequired,
      &live);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_FALSE(*fs_.exists(path("db.tmp")));
  EXPECT_EQ(*live->identity(), *fs_.identity(path("db")));

  auto opener = fs_.open(path("db"), OpenMode::kReadWrite);
  ASSERT_TRUE(opener);
  EXPECT_EQ((*opener)->lock_exclusive().error().kind(), ErrorKind::Locked);
  std::vector<std::byte> out(3);
  ASSERT_TRUE((*opener)->read_exact_at(0, out));
  EXPECT_EQ(text_of(out), "new");
}

// The size limit is inclusive: a 10-byte file is read with limit 10 and refused with Corruption at
// 9.
TEST(ReadFile, RefusesFilesAboveTheLimit) {
  MemFs fs;
  fs.set_contents("/f", bytes_of("0123456789"));
  EXPECT_EQ(text_of(*read_file(fs, "/f", 10)), "0123456789");
  auto refused = read_file(fs, "/f", 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
}

// What each kind of crash keeps of writes, creations and renames.
TEST(MemFs, CrashKeepsOnlyWhatWasMadeDurable) {
  // Power loss drops both the unsynced overwrite of /d/f and /d/g, whose directory was never
  // synced. A process crash keeps both, because they had already reached the file system.
  struct Case {
    const char* name;
    CrashMode mode;
    std::string expected;  // contents of /d/f after the crash; "-" for missing
  };
  // Scenario: /d/f durably holds "old"; then "new" replaces its bytes
  // without a sync, and /d/g is created, synced, but never dir-synced.
  for (const Case& c : {Case{"power loss", CrashMode::kPowerLoss, "old"},
                        Case{"process crash", CrashMode::kProcessCrash, "new"}}) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    ASSERT_TRUE(fs.create_dirs("/d"));
    ASSERT_TRUE(replace_file(fs, "/d/f", bytes_of("old")));
    auto f = fs.open("/d/f", OpenMode::kReadWrite);
    ASSERT_TRUE((*f)->write_at(0, bytes_of("new")));
    auto g = fs.open("/d/g", OpenMode::kCreate);
    ASSERT_TRUE((*g)->write_at(0, bytes_of("g")));
    ASSERT_TRUE((*g)->sync());
    // The lock taken here lets the process-crash case show that locks do not outlive a crash.
    ASSERT_TRUE((*g)->lock_exclusive());

    fs.crash(c.mode);
    EXPECT_EQ(text_of(fs.contents("/d/f")), c.expected);
    EXPECT_EQ(*fs.exists("/d/g"), c.mode == CrashMode::kProcessCrash);
    // Handles from before the crash are dead; locks are gone.
    EXPECT_FALSE((*f)->write_at(0, bytes_of("x")));
    if (c.mode == CrashMode::kProcessCrash) {
      auto reopened = fs.open("/d/g", OpenMode::kReadWrite);
      EXPECT_TRUE((*reopened)->lock_exclusive());
    }
  }
}

// A torn power loss keeps any subset of the unsynced pages, with either
// length, and the same seed tears the same way.
TEST(MemFs, TornPowerLossKeepsAnySubsetOfUnsyncedPages) {
  // Page 0 is never rewritten, so it is always a. The file keeps its two synced pages or grows to
  // four. In the first case page 1 is a or b. In the second, page 1 is a or b, and pages 2 and 3,
  // which had no durable content, are each 0 or b. That gives 2 + 2*2*2 = 10 outcomes.
  constexpr size_t kPage = kMemFsPageSize;
  // /f durably holds pages "a a"; then pages 1..3 are rewritten as "b b b"
  // without a sync. Each outcome is named by page: a, b, or 0 (zeros).
  auto outcome = [&](uint64_t seed) {
    MemFs fs;
    auto f = fs.open("/f", OpenMode::kCreate);
    EXPECT_TRUE((*f)->write_at(0, std::vector<std::byte>(2 * kPage, std::byte{'a'})));
    EXPECT_TRUE((*f)->sync());
    EXPECT_TRUE(fs.sync_dir("/"));
    EXPECT_TRUE((*f)->write_at(kPage, std::vector<std::byte>(3 * kPage, std::byte{'b'})));
    fs.crash(CrashMode::kTornPowerLoss, seed);
    const auto bytes = fs.contents("/f");
    std::string pages;
    // Requiring every byte of a page to equal its first byte proves tearing happens on whole
    // pages, and it lets each page be named by one character.
    for (size_t begin = 0; begin < bytes.size(); begin += kPage) {
      const std::byte first = bytes[begin];
      EXPECT_TRUE(std::all_of(bytes.begin() + begin, bytes.begin() + begin + kPage,
                              [&](std::byte b) { return b == first; }));
      pages += first == std::byte{0} ? '0' : static_cast<char>(first);
    }
    return pages;
  };
  std::set<std::string> seen;
  // Each seed runs twice on fresh file systems to show the tearing depends only on the seed. 200
  // seeds must together reach every one of the ten outcomes.
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const std::string pages = outcome(seed);
    EXPECT_EQ(outcome(seed), pages) << "seed " << seed;
    seen.insert(pages);
  }
  const std::set<std::string> possible = {"aa",   "ab",   "aa00", "aa0b", "aab0",
                                          "aabb", "ab00", "ab0b", "abb0", "abbb"};
  EXPECT_EQ(seen, possible);
}

// Syncing the temporary file does not make the rename durable; without sync_dir, power loss
// restores the old binding and /f reads old again.
TEST(MemFs, RenameWithoutDirectorySyncIsUndoneByPowerLoss) {
  MemFs fs;
  ASSERT_TRUE(replace_file(fs, "/f", bytes_of("old")));
  auto temp = fs.open("/f.tmp", OpenMode::kCreateTruncate);
  ASSERT_TRUE((*temp)->write_at(0, bytes_of("new")));
  ASSERT_TRUE((*temp)->sync());
  ASSERT_TRUE(fs.rename("/f.tmp", "/f"));
  EXPECT_EQ(text_of(fs.contents("/f")), "new");
  fs.crash(CrashMode::kPowerLoss);
  EXPECT_EQ(text_of(fs.contents("/f")), "old");
}

// fail_nth makes the second write fail with Io and leaves the file at ab. tear_nth_write lets the
// next write keep only its first byte, c, while still reporting failure. stop_after counts from
// its call: the sync is the first operation and the write of d the second. Once stopped, every
// later call fails, size() included.
TEST(FaultFs, FailedAndTornWritesAndStops) {
  MemFs mem;
  FaultFs fs(mem);
  auto file = fs.open("/f", OpenMode::kCreate);
  ASSERT_TRUE(file);
  fs.fail_nth(FsOp::kWrite, 2, "No space left on device");
  ASSERT_TRUE((*file)->write_at(0, bytes_of("ab")));
  auto refused = (*file)->write_at(2, bytes_of("cd"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(text_of(mem.contents("/f")), "ab");

  fs.tear_nth_write(1, 1);
  EXPECT_FALSE((*file)->write_at(2, bytes_of("cd")));
  EXPECT_EQ(text_of(mem.contents("/f")), "abc");

  fs.stop_after(2);
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->write_at(3, bytes_of("d")));  // the second: takes effect
  EXPECT_TRUE(fs.stopped());
  EXPECT_FALSE((*file)->write_at(4, bytes_of("e")));
  EXPECT_FALSE((*file)->size());
  EXPECT_EQ(text_of(mem.contents("/f")), "abcd");
}

// Whatever operation of a replacement fails or is the last before a power
// loss, the target afterwards holds the old or the new bytes, never a mix,
// and a replacement reported as successful always survives.
TEST(FaultFs, ReplacementIsAtomicUnderEveryFaultAndCrash) {
  // The first pass counts the mutations of a fault-free replacement. Each n up to that count then
  // halts the file system after the nth mutation, followed by a power loss. The second loop fails
  // each operation kind once. The new bytes are longer than the old, so a mix of the two cannot
  // compare equal to either.
  const auto old_bytes = bytes_of("old contents");
  const auto new_bytes = bytes_of("brand new contents, longer");
  auto prepare = [&](MemFs& mem) {
    ASSERT_TRUE(mem.create_dirs("/d"));
    ASSERT_TRUE(replace_file(mem, "/d/f", old_bytes));
  };
  uint64_t total = 0;
  {
    MemFs mem;
    prepare(mem);
    FaultFs fs(mem);
    ASSERT_TRUE(replace_file(fs, "/d/f", new_bytes));
    total = fs.mutation_count();
  }
  ASSERT_GE(total, 5u);  // create, write, sync, rename, directory sync
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    MemFs mem;
    prepare(mem);
    FaultFs fs(mem);
    fs.stop_after(n);
    // A replacement reported as successful has completed all its steps, including the directory
    // sync, so its bytes must survive the power loss.
    const bool reported_ok = static_cast<bool>(replace_file(fs, "/d/f", new_bytes));
    mem.crash(CrashMode::kPowerLoss);
    const auto after = mem.contents("/d/f");
    EXPECT_TRUE(after == old_bytes || after == new_bytes);
    if (reported_ok) {
      EXPECT_EQ(after, new_bytes);
    }
  }
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    MemFs mem;
    prepare(mem);
    FaultFs fs(mem);
    fs.fail_nth(op, 1);
    EXPECT_FALSE(replace_file(fs, "/d/f", new_bytes));
    mem.crash(CrashMode::kPowerLoss);
    const auto after = mem.contents("/d/f");
    EXPECT_TRUE(after == old_bytes || after == new_bytes);
  }
}

}  // namespace
}  // namespace vellox
