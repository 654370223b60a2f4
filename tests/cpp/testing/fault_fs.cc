/*
 * Wraps every file a FaultFs opens so that each call goes through that FaultFs. Mutating calls
 * (file write, sync and truncate, and the file system's creating open, rename, remove, directory
 * sync and mkdir) first ask before(), which counts them, matches planned failures, tears writes
 * and trips the stop. Other calls only ask check_alive(). The plan and counters are state shared
 * by the FaultFs and all its files, so the n given to fail_nth, tear_nth_write and stop_after is
 * added to the counts at the time of the call.
 */
#include "testing/fault_fs.h"

#include <algorithm>
#include <utility>

namespace vellox {
namespace {

// Reads, size, lock, identity and mappings are never counted or failed by plan; they fail only
// once the stop has tripped.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, FaultFs* fs)
      : File(base->path()), base_(std::move(base)), fs_(fs) {}

  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->read_at(offset, out);
  }

  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    FaultFs::Decision decision = fs_->before(FsOp::kWrite, path());
    if (decision.error) return fail(std::move(*decision.error));
    if (decision.torn_prefix) {
      // The kept length is clamped to the write's size: kept_bytes 10 on a 4-byte write writes all
      // 4 bytes and still reports the error, so the caller sees failure even though the bytes
      // landed.
      const uint64_t kept = std::min<uint64_t>(*decision.torn_prefix, bytes.size());
      VELLOX_TRY(base_->write_at(offset, bytes.first(kept)));
      return make_error(ErrorKind::Io, "write {}: Input/output error (torn after {} bytes)", path(),
                        kept);
    }
    return base_->write_at(offset, bytes);
  }

  Status sync() override {
    FaultFs::Decision decision = fs_->before(FsOp::kSync, path());
    if (decision.error) return fail(std::move(*decision.error));
    return base_->sync();
  }

  Status truncate(uint64_t length) override {
    FaultFs::Decision decision = fs_->before(FsOp::kTruncate, path());
    if (decision.error) return fail(std::move(*decision.error));
    return base_->truncate(length);
  }

  Result<uint64_t> size() override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->size();
  }

  Status lock_exclusive() override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->lock_exclusive();
  }

  Result<FileIdentity> identity() override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->identity();
  }

  Result<std::unique_ptr<MappedRegion>> map_readonly(MapAdvice advice) override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->map_readonly(advice);
  }

  Result<std::unique_ptr<MappedRegion>> map_range(uint64_t offset, uint64_t length,
                                                  std::span<const MapAdvice> advice) override {
    VELLOX_TRY(fs_->check_alive(path()));
    return base_->map_range(offset, length, advice);
  }

 private:
  std::unique_ptr<File> base_;
  FaultFs* fs_;
};

}  // namespace

// Stores an absolute target: with 5 creates counted so far, fail_nth(kCreate, 2) fails the 7th
// create. Plans stack, and the first matching entry supplies the message.
void FaultFs::fail_nth(FsOp op, uint64_t n, std::string message) {
  failures_.push_back({op, counts_[static_cast<size_t>(op)] + n, std::move(message)});
}

void FaultFs::tear_nth_write(uint64_t n, uint64_t kept_bytes) {
  tear_at_ = counts_[static_cast<size_t>(FsOp::kWrite)] + n;
  tear_keep_ = kept_bytes;
}

// Counts over every mutating kind together; n = 1 stops right after the next mutating operation.
void FaultFs::stop_after(uint64_t n) { stop_at_ = mutations_ + n; }

// Counters keep their values, so later plans still count from the current totals; lifting the stop
// lets calls succeed again.
void FaultFs::clear_faults() {
  failures_.clear();
  tear_at_.reset();
  stop_at_.reset();
  stopped_ = false;
}

Status FaultFs::check_alive(const std::string& path) const {
  if (stopped_) return make_error(ErrorKind::Io, "{}: stopped by a simulated crash", path);
  return ok();
}

// The order of checks matters: once stopped, an operation fails before it is counted. A planned
// failure returns before ++mutations_, so it raises its kind's count but not mutation_count() or
// the stop target, while a torn write counts as a mutation.
FaultFs::Decision FaultFs::before(FsOp op, const std::string& path) {
  const std::lock_guard lock(mutex_);
  Decision decision;
  if (Status alive = check_alive(path); !alive) {
    decision.error = std::move(alive).error();
    return decision;
  }
  // 1-based: the first write makes counts_[kWrite] equal 1, matching a target of counts_ + n.
  const uint64_t n = ++counts_[static_cast<size_t>(op)];
  for (const PlannedFailure& failure : failures_) {
    if (failure.op == op && failure.at == n) {
      decision.error = Error(ErrorKind::Io, fmt::format("{}: {}", path, failure.message));
      return decision;
    }
  }
  if (op == FsOp::kWrite && tear_at_ == n) decision.torn_prefix = tear_keep_;
  ++mutations_;
  // The operation that trips the stop still runs, since its decision carries no error; only later
  // calls see stopped_.
  if (stop_at_ == mutations_) stopped_ = true;
  return decision;
}

// Only creating modes count as mutations; other opens only check the stop. The returned file is
// wrapped so that its own calls are counted too.
Result<std::unique_ptr<File>> FaultFs::open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kCreate || mode == OpenMode::kCreateTruncate) {
    Decision decision = before(FsOp::kCreate, path);
    if (decision.error) return fail(std::move(*decision.error));
  } else {
    VELLOX_TRY(check_alive(path));
  }
  VELLOX_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_.open(path, mode));
  return std::make_unique<FaultFile>(std::move(file), this);
}

Status FaultFs::rename(const std::string& from, const std::string& to) {
  // The decision and any error message use the source path only.
  Decision decision = before(FsOp::kRename, from);
  if (decision.error) return fail(std::move(*decision.error));
  return base_.rename(from, to);
}

Status FaultFs::remove(const std::string& path) {
  Decision decision = before(FsOp::kRemove, path);
  if (decision.error) return fail(std::move(*decision.error));
  return base_.remove(path);
}

Status FaultFs::sync_dir(const std::string& dir) {
  Decision decision = before(FsOp::kSyncDir, dir);
  if (decision.error) return fail(std::move(*decision.error));
  return base_.sync_dir(dir);
}

Status FaultFs::create_dirs(const std::string& dir) {
  Decision decision = before(FsOp::kMkdir, dir);
  if (decision.error) return fail(std::move(*decision.error));
  return base_.create_dirs(dir);
}

Result<std::vector<std::string>> FaultFs::list_dir(const std::string& dir) {
  VELLOX_TRY(check_alive(dir));
  return base_.list_dir(dir);
}

Result<bool> FaultFs::exists(const std::string& path) {
  VELLOX_TRY(check_alive(path));
  return base_.exists(path);
}

Result<uint64_t> FaultFs::file_size(const std::string& path) {
  VELLOX_TRY(check_alive(path));
  return base_.file_size(path);
}

Result<FileIdentity> FaultFs::identity(const std::string& path) {
  VELLOX_TRY(check_alive(path));
  return base_.identity(path);
}

Result<std::string> FaultFs::real_path(const std::string& path) {
  VELLOX_TRY(check_alive(path));
  return base_.real_path(path);
}

Result<uint64_t> FaultFs::link_count(const std::string& path) {
  VELLOX_TRY(check_alive(path));
  return base_.link_count(path);
}

}  // namespace vellox
