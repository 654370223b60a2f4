// A FileSystem that forwards to another one and fails chosen operations, for
// tests. It counts every mutating operation (creating or truncating open,
// write, sync, truncate, rename, remove, directory sync, mkdir) and can:
//   - fail the n-th operation of one kind, with no effect;
//   - tear the n-th write: write only a prefix, then fail;
//   - stop after the n-th mutating operation: that operation takes effect and
//     every later call fails, as if the process had died there. Over a MemFs,
//     MemFs::crash() then decides what of it a power loss keeps.
// Crash loops run a workload once to count its operations, then once per n,
// stopping after the n-th, crashing and reopening.
//
// Counting and deciding are serialized, so a background thread may write
// through it too (the order of their operations is then up to the
// scheduler). The wrapped file system must outlive this one and the files
// it opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vellox/common/fs.h"

namespace vellox {

enum class FsOp : uint8_t {
  kCreate,  // open with kCreate or kCreateTruncate
  kWrite,
  kSync,
  kTruncate,
  kRename,
  kRemove,
  kSyncDir,
  kMkdir,
};
inline constexpr size_t kFsOpCount = 8;

class FaultFs final : public FileSystem {
 public:
  explicit FaultFs(FileSystem& base) : base_(base) {}

  // The n-th (1-based, counted from now) operation of `op` fails without
  // effect, with an I/O error carrying `message`.
  void fail_nth(FsOp op, uint64_t n, std::string message = "Input/output error (injected)");
  // The n-th write (counted from now) writes only its first `kept_bytes`
  // bytes and then fails.
  void tear_nth_write(uint64_t n, uint64_t kept_bytes);
  // The n-th mutating operation (counted from now) takes effect; every call
  // after it fails.
  void stop_after(uint64_t n);
  // Forgets every planned fault.
  void clear_faults();

  bool stopped() const { return stopped_; }
  uint64_t mutation_count() const { return mutations_; }
  uint64_t count(FsOp op) const { return counts_[static_cast<size_t>(op)]; }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status sync_dir(const std::string& dir) override;
  Status create_dirs(const std::string& dir) override;
  Result<std::vector<std::string>> list_dir(const std::string& dir) override;
  Result<bool> exists(const std::string& path) override;
  Result<uint64_t> file_size(const std::string& path) override;
  Result<FileIdentity> identity(const std::string& path) override;
  Result<std::string> real_path(const std::string& path) override;
  Result<uint64_t> link_count(const std::string& path) override;

  // Called by the files this opens. Returns the error to report (the
  // operation must not run) or, for writes, how many bytes may be written
  // before failing (nullopt: all of them).
  struct Decision {
    std::optional<Error> error;
    std::optional<uint64_t> torn_prefix;
  };
  Decision before(FsOp op, const std::string& path);
  Status check_alive(const std::string& path) const;

 private:
  struct PlannedFailure {
    FsOp op;
    uint64_t at;  // value of counts_[op] that fails
    std::string message;
  };

  FileSystem& base_;
  std::mutex mutex_;  // guards the plan and the counters
  std::vector<PlannedFailure> failures_;
  std::optional<uint64_t> tear_at_;
  uint64_t tear_keep_ = 0;
  std::optional<uint64_t> stop_at_;
  std::atomic<bool> stopped_{false};
  uint64_t mutations_ = 0;
  uint64_t counts_[kFsOpCount] = {};
};

}  // namespace vellox
