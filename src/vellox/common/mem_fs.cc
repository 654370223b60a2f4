/*
 * Implements MemFs: names_ and durable_names_ map paths to shared inodes holding current and
 * durable bytes, and each MemFile points at one inode and remembers the boot it was opened in.
 * Every call takes the one recursive guard. Writes and truncations change only current bytes, sync
 * copies them into durable bytes, and sync_dir copies one directory's names into the durable
 * table. crash() bumps the boot, which makes older handles fail, and on a power loss rolls names
 * and bytes back to their durable state.
 */
#include "vellox/common/mem_fs.h"

#include <algorithm>
#include <random>
#include <set>
#include <utility>

namespace vellox {
namespace {

// Every lookup failure uses this NotFound error, worded as "<operation> <path>: No such file or
// directory".
Error missing(std::string_view operation, const std::string& path) {
  return Error(ErrorKind::NotFound,
               fmt::format("{} {}: No such file or directory", operation, path));
}

class MemRegion final : public MappedRegion {
 public:
  explicit MemRegion(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::byte> bytes() const override { return bytes_; }

 private:
  // A copy: callers only map files that nobody rewrites in place.
  std::vector<std::byte> bytes_;
};

// A handle holds its inode through a shared pointer, so a rename or remove, which only edits the
// name tables, leaves it reading and writing the same inode.
class MemFile final : public File {
 public:
  MemFile(std::string path, std::shared_ptr<MemFs::Inode> inode, const MemFs* fs, bool writable)
      : File(std::move(path)),
        inode_(std::move(inode)),
        fs_(fs),
        boot_(fs->boot()),
        writable_(writable) {}
  // Clears the lock only if this handle holds it and no crash came between; crash() already
  // cleared older locks, and the inode may since be locked by a handle from the new boot.
  ~MemFile() override {
    const auto lock = fs_->guard();
    if (fs_->boot() == boot_ && inode_->lock_holder == this) inode_->lock_holder = nullptr;
  }

  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    const auto& bytes = inode_->bytes;
    // At or past the end the count is 0, the short read that marks end of file.
    if (offset >= bytes.size()) return size_t{0};
    // e.g. 10 bytes asked at offset 6 of an 8-byte file copy 2.
    const size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    const auto lock = fs_->guard();
    VELLOX_TRY(writable());
    auto& target = inode_->bytes;
    // Growing resizes with value-initialised bytes, so a gap between the old end and `offset`
    // reads as zeros.
    if (target.size() < offset + bytes.size()) target.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), target.begin() + static_cast<ptrdiff_t>(offset));
    return ok();
  }

  Status sync() override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    // Until the next sync, a power loss brings the file back to this copy.
    inode_->durable_bytes = inode_->bytes;
    return ok();
  }

  Status truncate(uint64_t length) override {
    const auto lock = fs_->guard();
    VELLOX_TRY(writable());
    inode_->bytes.resize(length);
    return ok();
  }

  Result<uint64_t> size() override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    return inode_->bytes.size();
  }

  Status lock_exclusive() override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    // The holding handle may lock again; any other handle, even on this MemFs, gets Locked.
    if (inode_->lock_holder != nullptr && inode_->lock_holder != this) {
      return make_error(ErrorKind::Locked, "{} is locked by another owner", path());
    }
    inode_->lock_holder = this;
    return ok();
  }

  Result<FileIdentity> identity() override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    return FileIdentity{fs_->boot(), inode_->number};
  }

  Result<std::unique_ptr<MappedRegion>> map_readonly(MapAdvice) override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    // A copy of all current bytes; the advice has no effect here.
    return std::make_unique<MemRegion>(inode_->bytes);
  }

  Result<std::unique_ptr<MappedRegion>> map_range(uint64_t offset, uint64_t length,
                                                  std::span<const MapAdvice>) override {
    const auto lock = fs_->guard();
    VELLOX_TRY(alive());
    const auto& bytes = inode_->bytes;
    // Compared as length > size - offset so that offset + length cannot overflow; offset equal to
    // size with length 0 maps an empty region.
    if (offset > bytes.size() || length > bytes.size() - offset) {
      return make_error(ErrorKind::Io, "mmap {}: range beyond the end of the file", path());
    }
    const auto first = bytes.begin() + static_cast<ptrdiff_t>(offset);
    return std::make_unique<MemRegion>(
        std::vector<std::byte>(first, first + static_cast<ptrdiff_t>(length)));
  }

 private:
  // Every call except the destructor checks this first, so a handle opened before crash() fails
  // with Io.
  Status alive() const {
    if (fs_->boot() != boot_) {
      return make_error(ErrorKind::Io, "{}: file handle from before a crash", path());
    }
    return ok();
  }
  Status writable() const {
    VELLOX_TRY(alive());
    // Handles opened kReadOnly fail writes and truncations with Io.
    if (!writable_) return make_error(ErrorKind::Io, "write {}: Bad file descriptor", path());
    return ok();
  }

  std::shared_ptr<MemFs::Inode> inode_;
  const MemFs* fs_;
  uint64_t boot_;
  bool writable_;
};

// What a torn power loss leaves of one file: every page that differs
// between the current and the durable bytes comes from one or the other at
// random, and the length is one of the two.
std::vector<std::byte> torn_bytes(const MemFs::Inode& inode, std::mt19937_64& random) {
  const auto& current = inode.bytes;
  const auto& durable = inode.durable_bytes;
  const size_t longest = std::max(current.size(), durable.size());
  std::vector<std::byte> out(longest);
  // Copies [begin, end) of one version, zero-padded where that version is shorter, so a page past
  // the durable length reads as zeros.
  auto page_of = [](const std::vector<std::byte>& bytes, size_t begin, size_t end) {
    std::vector<std::byte> page(end - begin);
    if (begin < bytes.size()) {
      std::copy(bytes.begin() + static_cast<ptrdiff_t>(begin),
                bytes.begin() + static_cast<ptrdiff_t>(std::min(end, bytes.size())), page.begin());
    }
    return page;
  };
  for (size_t begin = 0; begin < longest; begin += kMemFsPageSize) {
    const size_t end = std::min(begin + kMemFsPageSize, longest);
    // One random bit per page; e.g. 10000 current bytes over 4096 durable ones give pages 0-4095,
    // 4096-8191 and 8192-9999, each drawn on its own.
    const bool kept = (random() & 1) != 0;
    const auto page = page_of(kept ? current : durable, begin, end);
    std::copy(page.begin(), page.end(), out.begin() + static_cast<ptrdiff_t>(begin));
  }
  // A last bit picks the length: keeping the durable one drops pages past it, keeping the current
  // one leaves zeros wherever durable pages past the durable end were chosen.
  out.resize((random() & 1) != 0 ? current.size() : durable.size());
  return out;
}

}  // namespace

// "/" and "." exist from the start, so bare names and top-level absolute paths always have a
// parent.
MemFs::MemFs() { dirs_ = {"/", "."}; }

void MemFs::crash(CrashMode mode, uint64_t seed) {
  const auto lock = guard();
  // Bumped in every mode, so every older handle is cut off even by a process crash.
  ++boot_;
  if (mode == CrashMode::kPowerLoss || mode == CrashMode::kTornPowerLoss) {
    // Names no sync_dir covered vanish, and durable names removed or renamed away come back.
    names_ = durable_names_;
    std::mt19937_64 random(seed);
    // After a cross-directory rename with only the new directory synced, both names can point at
    // one inode; the set rolls each inode back once.
    std::set<Inode*> done;
    for (auto& [name, inode] : names_) {
      if (!done.insert(inode.get()).second) continue;
      // Only inodes with unsynced bytes draw random bits, and the map is walked in key order, so
      // one seed over one state replays the same tear.
      if (mode == CrashMode::kTornPowerLoss && inode->bytes != inode->durable_bytes) {
        inode->durable_bytes = torn_bytes(*inode, random);
      }
      inode->bytes = inode->durable_bytes;
    }
  }
  // A process crash reaches only this step: names and current bytes stay.
  for (auto& [name, inode] : names_) inode->lock_holder = nullptr;
}

std::vector<std::byte> MemFs::contents(const std::string& path) const {
  const auto lock = guard();
  auto inode = find(path);
  return inode ? inode->bytes : std::vector<std::byte>{};
}

void MemFs::set_contents(const std::string& path, std::vector<std::byte> bytes) {
  const auto lock = guard();
  // operator[] creates an empty entry, filled just below when the path is new; an existing inode
  // is overwritten in place, so open handles see the new bytes.
  auto& inode = names_[path];
  if (!inode) {
    inode = std::make_shared<Inode>();
    inode->number = next_inode_++;
  }
  inode->durable_bytes = bytes;
  inode->bytes = std::move(bytes);
  // The name is made durable as well, so the file survives any crash without a sync_dir.
  durable_names_[path] = inode;
}

std::shared_ptr<MemFs::Inode> MemFs::find(const std::string& path) const {
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : it->second;
}

Status MemFs::require_parent(const std::string& path) const {
  // Only the immediate parent must exist; ancestors are added by create_dirs.
  if (!dirs_.contains(parent_dir(path))) return fail(missing("open", path));
  return ok();
}

Result<std::unique_ptr<File>> MemFs::open(const std::string& path, OpenMode mode) {
  const auto lock = guard();
  auto inode = find(path);
  if (!inode) {
    // Modes that do not create report NotFound; the others make an inode whose durable bytes stay
    // empty until a sync.
    if (mode == OpenMode::kReadOnly || mode == OpenMode::kReadWrite) {
      return fail(missing("open", path));
    }
    VELLOX_TRY(require_parent(path));
    inode = std::make_shared<Inode>();
    inode->number = next_inode_++;
    names_[path] = inode;
  } else if (mode == OpenMode::kCreateTruncate) {
    // Only current bytes are cleared; the durable copy lasts until the next sync.
    inode->bytes.clear();
  }
  return std::make_unique<MemFile>(path, inode, this, mode != OpenMode::kReadOnly);
}

Status MemFs::rename(const std::string& from, const std::string& to) {
  const auto lock = guard();
  auto inode = find(from);
  if (!inode) return fail(missing("rename", from));
  VELLOX_TRY(require_parent(to));
  // An inode already at `to` loses its name but lives on in any handle open on it; nothing durable
  // changes until sync_dir.
  names_.erase(from);
  names_[to] = std::move(inode);
  return ok();
}

Status MemFs::remove(const std::string& path) {
  const auto lock = guard();
  // Only the current name goes; a durable name returns after a power loss until sync_dir of its
  // directory.
  if (names_.erase(path) == 0) return fail(missing("unlink", path));
  return ok();
}

Status MemFs::sync_dir(const std::string& dir) {
  const auto lock = guard();
  if (!dirs_.contains(dir)) return fail(missing("open directory", dir));
  // Replaces exactly the direct entries of `dir` in the durable table, so names removed or renamed
  // away go too, while entries of subdirectories stay as they were.
  std::erase_if(durable_names_, [&](const auto& entry) { return parent_dir(entry.first) == dir; });
  for (const auto& [name, inode] : names_) {
    if (parent_dir(name) == dir) durable_names_[name] = inode;
  }
  return ok();
}

Status MemFs::create_dirs(const std::string& dir) {
  const auto lock = guard();
  // Walks up until a level exists: "/a/b" adds "/a/b" and "/a", then stops at "/"; a file at any
  // level fails.
  for (std::string path = dir; !path.empty() && !dirs_.contains(path); path = parent_dir(path)) {
    if (names_.contains(path)) return make_error(ErrorKind::Io, "mkdir {}: File exists", path);
    dirs_.insert(path);
  }
  return ok();
}

Result<std::vector<std::string>> MemFs::list_dir(const std::string& dir) {
  const auto lock = guard();
  if (!dirs_.contains(dir)) return fail(missing("opendir", dir));
  std::vector<std::string> entries;
  for (const auto& [name, inode] : names_) {
    if (parent_dir(name) == dir) entries.push_back(name.substr(name.find_last_of('/') + 1));
  }
  for (const auto& sub : dirs_) {
    // Skipping `dir` itself matters because parent_dir("/") is "/" and parent_dir(".") is ".",
    // which would otherwise list an empty or "." entry.
    if (sub != dir && parent_dir(sub) == dir)
      entries.push_back(sub.substr(sub.find_last_of('/') + 1));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

Result<bool> MemFs::exists(const std::string& path) {
  const auto lock = guard();
  return names_.contains(path) || dirs_.contains(path);
}

Result<uint64_t> MemFs::file_size(const std::string& path) {
  const auto lock = guard();
  auto inode = find(path);
  if (!inode) return fail(missing("stat", path));
  return inode->bytes.size();
}

Result<FileIdentity> MemFs::identity(const std::string& path) {
  const auto lock = guard();
  auto inode = find(path);
  if (!inode) return fail(missing("stat", path));
  return FileIdentity{boot_, inode->number};
}

Result<std::string> MemFs::real_path(const std::string& path) {
  const auto lock = guard();
  if (!names_.contains(path) && !dirs_.contains(path)) return fail(missing("realpath", path));
  // Paths are returned as given, with no normalising.
  return path;
}

Result<uint64_t> MemFs::link_count(const std::string& path) {
  const auto lock = guard();
  if (!find(path)) return fail(missing("stat", path));
  // Every file has exactly one name here.
  return 1;
}

}  // namespace vellox
