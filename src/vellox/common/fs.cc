/*
 * Implements the shared helpers declared beside File and FileSystem using only their virtual
 * calls, so every file system gets them: appending at the current size, exact reads that turn a
 * short read into corruption, path splitting, atomic replacement through a temporary file, and
 * bounded whole-file reads. replace_file runs write, fsync, lock, rename and directory sync in
 * that order, and each step runs only while every earlier one succeeded.
 */
#include "vellox/common/fs.h"

#include <utility>

namespace vellox {

Status File::append(std::span<const std::byte> bytes) {
  // The end comes from size() on every call rather than a remembered position, so the bytes land
  // after whatever the file holds at that moment.
  VELLOX_ASSIGN_OR_RETURN(const uint64_t end, size());
  return write_at(end, bytes);
}

Status File::read_exact_at(uint64_t offset, std::span<std::byte> out) {
  VELLOX_ASSIGN_OR_RETURN(const size_t got, read_at(offset, out));
  // read_at is short only at end of file, so a smaller count means the file ended inside the
  // range; e.g. 16 bytes asked at offset 100 of a 108-byte file gets 8 and fails.
  if (got != out.size()) {
    return fail(Error(ErrorKind::Corruption, fmt::format("{} of {} bytes at offset {} of {}", got,
                                                         out.size(), offset, path()))
                    .context("failed to fill whole buffer"));
  }
  return ok();
}

std::string parent_dir(const std::string& path) {
  // "a/b" gives "a"; "/a" has its slash at 0 and gives "/" rather than an empty string; "a" has no
  // slash and gives ".".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status replace_file(FileSystem& fs, const std::string& path,
                    const std::function<Status(File&)>& write_contents, DirSync dir_sync,
                    std::unique_ptr<File>* live_file) {
  const std::string temp_path = path + kTempSuffix;
  VELLOX_ASSIGN_OR_RETURN(std::unique_ptr<File> temp,
                          fs.open(temp_path, OpenMode::kCreateTruncate));
  Status written = write_contents(*temp);
  // The temporary file is fsynced before the rename, so its bytes are durable by the time the name
  // points at it.
  if (written) written = temp->sync();
  // Locked before the rename, so the file is never reachable under `path` without the lock.
  if (written && live_file != nullptr) written = temp->lock_exclusive();
  if (written) written = fs.rename(temp_path, path);
  if (!written) {
    // Closing the handle first also drops any lock it took before the file is removed.
    temp.reset();
    // Best effort: a leftover temporary file is harmless (the next
    // replacement truncates it), so a failure to remove it is not reported.
    (void)fs.remove(temp_path);
    return fail(std::move(written).error().context(fmt::format("Failed to replace {}", path)));
  }
  // Handed over before the directory sync, so the caller owns the locked live file even when that
  // sync fails below.
  if (live_file != nullptr) *live_file = std::move(temp);
  Status dir_synced = fs.sync_dir(parent_dir(path));
  // Unsupported is tolerated in both modes, and kBestEffort ignores every failure of the sync.
  if (!dir_synced && dir_sync == DirSync::kRequired &&
      dir_synced.error().kind() != ErrorKind::Unsupported) {
    return fail(
        std::move(dir_synced)
            .error()
            .context(fmt::format("Replaced {} but could not make the rename durable", path)));
  }
  return ok();
}

Status replace_file(FileSystem& fs, const std::string& path, std::span<const std::byte> contents,
                    DirSync dir_sync) {
  // The temporary file was just truncated, so writing at offset 0 leaves exactly `contents`.
  return replace_file(fs, path, [&](File& file) { return file.write_at(0, contents); }, dir_sync);
}

Result<std::vector<std::byte>> read_file(FileSystem& fs, const std::string& path,
                                         uint64_t max_bytes) {
  VELLOX_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(path, OpenMode::kReadOnly));
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, file->size());
  // Checked before the buffer is allocated, so an oversized length never reaches the vector.
  if (length > max_bytes) {
    return make_error(ErrorKind::Corruption, "File {} is {} bytes long (max: {})", path, length,
                      max_bytes);
  }
  std::vector<std::byte> bytes(length);
  VELLOX_TRY(file->read_exact_at(0, bytes));
  return bytes;
}

}  // namespace vellox
