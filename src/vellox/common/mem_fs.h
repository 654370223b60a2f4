// An in-memory FileSystem that models what survives a crash, for tests.
//
// Each file keeps two copies of its bytes: the current ones and the ones the
// last successful sync made durable. Each directory keeps two name tables:
// the current one and the one its last sync_dir made durable. crash() then
// turns the durable state into the current one, as a power loss would:
// bytes written since the last sync vanish, and creations, renames and
// removals that no directory sync covered are undone. A torn power loss is
// harsher and closer to a disk's write-back: each 4 KiB page written since
// the last sync survives or vanishes on its own, in any combination, and the
// file keeps either its durable length or its current one; a vanished page
// reads as its durable bytes, which are zeros past the durable length. A
// process crash (the kernel survives) keeps everything written and only
// drops locks.
//
// Directories themselves are durable as soon as they are created.
// Thread-safe: one lock serializes every call on the file system and its
// files (a background merge writes while the store's thread does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vellox/common/fs.h"

namespace vellox {

enum class CrashMode : uint8_t {
  kPowerLoss,      // everything not yet synced is lost
  kTornPowerLoss,  // a seeded choice of the pages not yet synced is lost
  kProcessCrash,   // the kernel keeps every write; only locks and handles go
};

inline constexpr size_t kMemFsPageSize = 4096;

class MemFs final : public FileSystem {
 public:
  struct Inode {
    uint64_t number = 0;
    std::vector<std::byte> bytes;
    std::vector<std::byte> durable_bytes;
    const void* lock_holder = nullptr;
  };

  MemFs();

  // Ends the current "boot": files opened before become unusable (every call
  // on them fails) and all locks are released. `seed` picks the pages a torn
  // power loss keeps, so that a failing case can be replayed.
  void crash(CrashMode mode, uint64_t seed = 0);

  // Test access to a file's current bytes; empty when missing.
  std::vector<std::byte> contents(const std::string& path) const;
  // Overwrites a file's bytes (current and durable), creating it if needed.
  void set_contents(const std::string& path, std::vector<std::byte> bytes);

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status sync_dir(const std::string& dir) override;
  Status create_dirs(const std::string& dir) override;
  Result<std::vector<std::string>> list_dir(const std::string& dir) override;
  Result<bool> exists(const std::string& path) override;
  Result<uint64_t> file_size(const std::string& path) override;
  // The device number is the boot: after a crash a file is a new file to
  // whoever still holds an identity taken before it.
  Result<FileIdentity> identity(const std::string& path) override;
  // Paths are taken as absolute and there are no links: an existing path is
  // its own real path and every file has one name.
  Result<std::string> real_path(const std::string& path) override;
  Result<uint64_t> link_count(const std::string& path) override;

  uint64_t boot() const { return boot_; }
  // Held by every call on the file system and on its files.
  std::unique_lock<std::recursive_mutex> guard() const {
    return std::unique_lock<std::recursive_mutex>(*mutex_);
  }

 private:
  std::shared_ptr<Inode> find(const std::string& path) const;
  Status require_parent(const std::string& path) const;

  std::map<std::string, std::shared_ptr<Inode>> names_;
  std::map<std::string, std::shared_ptr<Inode>> durable_names_;
  std::set<std::string> dirs_;
  uint64_t next_inode_ = 1;
  uint64_t boot_ = 0;
  // Behind a pointer so that the file system stays movable.
  std::unique_ptr<std::recursive_mutex> mutex_ = std::make_unique<std::recursive_mutex>();
};

}  // namespace vellox
