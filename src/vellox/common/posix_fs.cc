// The FileSystem over POSIX calls: the only place in the core that opens,
// reads, writes, syncs, maps or locks files directly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vellox/common/fs.h"

namespace vellox {
namespace {

// ENOSPC, EIO, EACCES and the rest are all I/O errors to the caller; a
// missing file is NotFound so that callers can tell "absent" from "broken".
Error os_error(int error_number, std::string_view operation, const std::string& path) {
  const ErrorKind kind = error_number == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
  return Error(kind, fmt::format("{} {}: {}", operation, path, std::strerror(error_number)));
}

// A mapping of [base, base + length); the region shows its bytes from
// `shown` on (a mapping starts at a page boundary, a caller's range need
// not).
class PosixRegion final : public MappedRegion {
 public:
  // shown counts leading mapped bytes that bytes() hides and must not exceed length; a null base
  // is an empty region that is never unmapped.
  PosixRegion(void* base, size_t length, size_t shown = 0)
      : base_(base), length_(length), shown_(shown) {}
  ~PosixRegion() override {
    if (base_ != nullptr) ::munmap(base_, length_);
  }
  std::span<const std::byte> bytes() const override {
    if (base_ == nullptr) return {};
    // With a 4096-byte page and a caller offset of 5000, the mapping starts at file offset 4096
    // and shown is 904, so the span begins at the caller's byte and its size is the caller's
    // length.
    return {static_cast<const std::byte*>(base_) + shown_, length_ - shown_};
  }

 private:
  void* base_;
  size_t length_;
  size_t shown_;
};

// kNormal, and any value the switch does not list, fall through to MADV_NORMAL.
int advice_flag(MapAdvice advice) {
  switch (advice) {
    case MapAdvice::kRandom:
      return MADV_RANDOM;
    case MapAdvice::kWillNeed:
      return MADV_WILLNEED;
    case MapAdvice::kNormal:
      break;
  }
  return MADV_NORMAL;
}

class PosixFile final : public File {
 public:
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  // pread may return fewer bytes than asked, so it loops; it stops early at end of file, so a
  // count below out.size() is not an error, and 0 means offset is at or past the end.
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno, "read", path()));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // Short writes are repeated until every byte is written; unlike read_at, there is no
  // partial-success result.
  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno, "write", path()));
      }
      done += static_cast<size_t>(n);
    }
    return ok();
  }

  Status sync() override {
    // Only an interrupted call is retried: after a failed fsync the kernel
    // may have dropped the dirty pages, so a retry could report success for
    // data that is gone.
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(os_error(errno, "fsync", path()));
    }
    return ok();
  }

  Status truncate(uint64_t length) override {
    // Like sync, only an interrupted call is retried.
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return fail(os_error(errno, "ftruncate", path()));
    }
    return ok();
  }

  Result<uint64_t> size() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(os_error(errno, "fstat", path()));
    return static_cast<uint64_t>(st.st_size);
  }

  // Non-blocking: a lock held elsewhere fails at once with Locked instead of waiting. An flock
  // lock belongs to the open file description, so it lasts until the destructor closes fd_.
  Status lock_exclusive() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        return make_error(ErrorKind::Locked, "{} is locked by another owner", path());
      }
      return fail(os_error(errno, "flock", path()));
    }
    return ok();
  }

  // Device and inode identify the file itself, so two paths that name the same file give equal
  // identities.
  Result<FileIdentity> identity() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(os_error(errno, "fstat", path()));
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  // Maps the whole file at the length size() reports; an empty file gets a region with no mapping,
  // because mmap rejects a zero length.
  Result<std::unique_ptr<MappedRegion>> map_readonly(MapAdvice advice) override {
    VELLOX_ASSIGN_OR_RETURN(const uint64_t length, size());
    if (length == 0) return std::make_unique<PosixRegion>(nullptr, 0);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) return fail(os_error(errno, "mmap", path()));
    // Advice is a hint; a kernel that ignores it changes nothing we rely on.
    if (advice == MapAdvice::kRandom) (void)::madvise(base, length, MADV_RANDOM);
    if (advice == MapAdvice::kWillNeed) (void)::madvise(base, length, MADV_WILLNEED);
    return std::make_unique<PosixRegion>(base, length);
  }

  Result<std::unique_ptr<MappedRegion>> map_range(uint64_t offset, uint64_t length,
                                                  std::span<const MapAdvice> advice) override {
    // A zero length returns before the file is checked, so any offset is accepted in that case.
    if (length == 0) return std::make_unique<PosixRegion>(nullptr, 0);
    // Touching a mapped page past the end of the file is SIGBUS, not an
    // error: the range is checked against the file first.
    VELLOX_ASSIGN_OR_RETURN(const uint64_t file_length, size());
    if (offset > file_length || length > file_length - offset) {
      return make_error(ErrorKind::Io, "mmap {}: range beyond the end of the file", path());
    }
    // The page size is read once per process.
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // For example, with 4096-byte pages and offset 10000, start is 8192 and lead is 1808, since
    // mmap needs a page-aligned offset.
    const uint64_t start = offset / page * page;
    const uint64_t lead = offset - start;
    // Keeps lead + length at or below PTRDIFF_MAX, so neither the addition nor the size_t cast
    // below can overflow.
    if (length > static_cast<uint64_t>(PTRDIFF_MAX) - lead) {
      return make_error(ErrorKind::Io, "mmap {}: memory map length overflows isize", path());
    }
    const size_t mapped = static_cast<size_t>(lead + length);
    void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return fail(os_error(errno, "mmap", path()));
    // The region owns the mapping before madvise runs, so a failed madvise returns and the
    // region's destructor unmaps it.
    auto region = std::make_unique<PosixRegion>(base, mapped, static_cast<size_t>(lead));
    // Unlike map_readonly, a failed madvise fails the call. Each advice covers the whole mapping,
    // lead bytes included.
    for (const MapAdvice a : advice) {
      if (::madvise(base, mapped, advice_flag(a)) != 0) {
        return fail(os_error(errno, "madvise", path()));
      }
    }
    return region;
  }

 private:
  int fd_;
};

// kCreate keeps existing contents and kCreateTruncate empties them; any unlisted value opens
// read-only.
int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadOnly:
      return O_RDONLY;
    case OpenMode::kReadWrite:
      return O_RDWR;
    case OpenMode::kCreate:
      return O_RDWR | O_CREAT;
    case OpenMode::kCreateTruncate:
      return O_RDWR | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

Result<struct stat> stat_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, "stat", path));
  return st;
}

class PosixFs final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int fd;
    do {
      // O_CLOEXEC keeps the descriptor out of child processes; for a new file, the process umask
      // filters the 0666 mode.
      fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno, "open", path));
    // From here the PosixFile owns fd and closes it when destroyed.
    return std::make_unique<PosixFile>(path, fd);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(os_error(errno, "rename", from + " to " + to));
    }
    return ok();
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno, "unlink", path));
    return ok();
  }

  // Syncing the directory makes renames, creations and unlinks inside it durable. errno is saved
  // before close can change it. A file system that cannot fsync a directory reports Unsupported,
  // so callers can tell that case from an I/O failure.
  Status sync_dir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno, "open directory", dir));
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    if (rc == 0) return ok();
    if (saved == EINVAL || saved == ENOTSUP || saved == EOPNOTSUPP) {
      return make_error(ErrorKind::Unsupported, "fsync directory {}: {}", dir,
                        std::strerror(saved));
    }
    return fail(os_error(saved, "fsync directory", dir));
  }

  Status create_dirs(const std::string& dir) override {
    if (dir.empty()) return ok();
    // Creates each missing component in turn; an existing directory is fine.
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
      const std::string prefix = dir.substr(0, end);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(os_error(errno, "mkdir", prefix));
      }
      if (end == std::string::npos) break;
    }
    // mkdir's EEXIST also accepts a path that exists as something other than a directory, so the
    // final stat rejects that case.
    VELLOX_ASSIGN_OR_RETURN(const struct stat st, stat_path(dir));
    if (!S_ISDIR(st.st_mode)) return make_error(ErrorKind::Io, "mkdir {}: not a directory", dir);
    return ok();
  }

  Result<std::vector<std::string>> list_dir(const std::string& dir) override {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return fail(os_error(errno, "opendir", dir));
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared first and only a
    // changed errno means failure.
    errno = 0;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int saved = errno;
    ::closedir(handle);
    if (saved != 0) return fail(os_error(saved, "readdir", dir));
    // Sorting makes the result independent of the order in which readdir returns entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Only ENOENT means absent; any other stat failure, such as EACCES, is an error rather than
  // false. stat follows symlinks, so a dangling link reads as absent.
  Result<bool> exists(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(os_error(errno, "stat", path));
  }

  Result<uint64_t> file_size(const std::string& path) override {
    VELLOX_ASSIGN_OR_RETURN(const struct stat st, stat_path(path));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<FileIdentity> identity(const std::string& path) override {
    VELLOX_ASSIGN_OR_RETURN(const struct stat st, stat_path(path));
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Result<std::string> real_path(const std::string& path) override {
    // With a null buffer, realpath allocates the result with malloc; it is copied and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno, "realpath", path));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  Result<uint64_t> link_count(const std::string& path) override {
    VELLOX_ASSIGN_OR_RETURN(const struct stat st, stat_path(path));
    return static_cast<uint64_t>(st.st_nlink);
  }
};

}  // namespace

// One stateless PosixFs serves the whole process and is built on first use.
FileSystem& posix_fs() {
  static PosixFs instance;
  return instance;
}

}  // namespace vellox
