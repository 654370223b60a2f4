// The file-system layer. Every byte the core reads from or writes to disk
// goes through a FileSystem, so that tests can swap in an in-memory file
// system that models power loss (MemFs) or one that fails chosen operations
// (FaultFs), and prove that no failure loses acknowledged data.
//
// Implementations: PosixFs (posix_fs.h), MemFs (mem_fs.h), and for tests
// FaultFs (tests/cpp/testing/fault_fs.h). Objects are not thread-safe unless stated; a File belongs
// to one owner, who serializes calls on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vellox/common/result.h"

namespace vellox {

enum class OpenMode : uint8_t {
  kReadOnly,        // the file must exist
  kReadWrite,       // the file must exist
  kCreate,          // read-write; created (mode 0666 before umask) when missing
  kCreateTruncate,  // read-write; created when missing, emptied otherwise
};

// Access pattern hint for a read-only mapping.
enum class MapAdvice : uint8_t {
  kNormal,
  kRandom,    // scattered reads (graph walks): no read-ahead
  kWillNeed,  // the whole mapping is about to be read: fault it in early
};

// Identifies a file independently of its name, so that a lock holder can
// check that the name still refers to the file it locked.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A read-only view of a file's bytes. The bytes stay valid while the region
// lives. Only read-only mappings exist: writing through a shared mapping of
// a file grown with ftruncate turns a full disk into SIGBUS instead of an
// error, so every write goes through File::write_at.
class MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  virtual std::span<const std::byte> bytes() const = 0;
};

// An open file. Closing (destroying) it releases its lock.
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& path() const { return path_; }

  // Reads up to out.size() bytes at `offset`; returns the count, which is
  // short only at the end of the file.
  virtual Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) = 0;
  // Writes all of `bytes` at `offset` (growing the file as needed) or fails;
  // after a failure an unknown prefix may have been written.
  virtual Status write_at(uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Makes the file's contents and size durable (fsync).
  virtual Status sync() = 0;
  virtual Status truncate(uint64_t length) = 0;
  virtual Result<uint64_t> size() = 0;
  // Takes an exclusive, non-blocking advisory lock (flock) held by this open
  // file until it is closed. Fails with ErrorKind::Locked when another open
  // file (in this process or another) holds it.
  virtual Status lock_exclusive() = 0;
  virtual Result<FileIdentity> identity() = 0;
  virtual Result<std::unique_ptr<MappedRegion>> map_readonly(MapAdvice advice) = 0;
  // Maps `length` bytes from `offset` (any offset: the mapping starts at the
  // page boundary below it and the region shows only the asked-for bytes),
  // then gives each piece of `advice` in order; advice the system refuses
  // fails the call. The range must lie within the file.
  virtual Result<std::unique_ptr<MappedRegion>> map_range(uint64_t offset, uint64_t length,
                                                          std::span<const MapAdvice> advice) = 0;

  // Appends at the current end of the file.
  Status append(std::span<const std::byte> bytes);
  // Reads exactly out.size() bytes or fails with ErrorKind::Corruption
  // ("failed to fill whole buffer") when the file ends first.
  Status read_exact_at(uint64_t offset, std::span<std::byte> out);

 private:
  std::string path_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A missing file (for the modes that do not create) is ErrorKind::NotFound.
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // Atomically replaces `to` with `from`. Durable only after sync_dir of the
  // directories involved.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Makes the creations, renames and removals in `dir` durable. A file
  // system that cannot sync directories fails with ErrorKind::Unsupported.
  virtual Status sync_dir(const std::string& dir) = 0;
  // mkdir -p.
  virtual Status create_dirs(const std::string& dir) = 0;
  // Names (not paths) of the entries of `dir`, sorted.
  virtual Result<std::vector<std::string>> list_dir(const std::string& dir) = 0;
  virtual Result<bool> exists(const std::string& path) = 0;
  virtual Result<uint64_t> file_size(const std::string& path) = 0;
  virtual Result<FileIdentity> identity(const std::string& path) = 0;
  // The absolute path of an existing file or directory, with every symbolic
  // link followed.
  virtual Result<std::string> real_path(const std::string& path) = 0;
  // How many names (hard links) the file has.
  virtual Result<uint64_t> link_count(const std::string& path) = 0;
};

// The real file system. Stateless; lives for the whole process.
FileSystem& posix_fs();

// The directory holding `path` ("." for a bare name).
std::string parent_dir(const std::string& path);

// Suffix of the temporary file that replace_file renames over its target.
inline constexpr const char* kTempSuffix = ".tmp";

// Whether replace_file reports a failed directory sync.
enum class DirSync : uint8_t {
  kRequired,    // returned as an error: the caller must keep what the old file made redundant
  kBestEffort,  // ignored: a lost rename is harmless to this caller (it reads the old file)
};

// Replaces the file at `path` as one durable step: writes a temporary file
// beside it (path + ".tmp") with `write_contents`, fsyncs it, renames it over
// `path` and fsyncs the directory. Until the rename, `path` keeps its old
// contents; after a crash it holds the old or the new contents, never a mix.
//
// A file system that cannot sync directories is tolerated; with
// DirSync::kRequired any other failure of the directory sync is returned
// even though the new file is already in place, because its name may not
// survive a power loss and the caller must not yet discard what the old file
// made redundant.
//
// With `live_file` given, the temporary file is locked exclusively before the
// rename, and `*live_file` receives it, open and locked, as soon as the rename
// has happened (even when the directory sync then fails): an owner that
// rewrites its file never leaves the live file unlocked.
Status replace_file(FileSystem& fs, const std::string& path,
                    const std::function<Status(File&)>& write_contents,
                    DirSync dir_sync = DirSync::kRequired,
                    std::unique_ptr<File>* live_file = nullptr);
Status replace_file(FileSystem& fs, const std::string& path, std::span<const std::byte> contents,
                    DirSync dir_sync = DirSync::kRequired);

// Reads a whole file. Fails with ErrorKind::Corruption when it is longer than
// `max_bytes`, so that a corrupt or foreign file cannot force a huge read.
Result<std::vector<std::byte>> read_file(FileSystem& fs, const std::string& path,
                                         uint64_t max_bytes);

}  // namespace vellox
