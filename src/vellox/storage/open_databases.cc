#include "vellox/storage/open_databases.h"

#include <pthread.h>

#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace vellox {
namespace {

using Key = std::tuple<const FileSystem*, uint64_t, uint64_t>;

Key key_of(const FileSystem& fs, const FileIdentity& file) {
  return {&fs, file.device, file.inode};
}

// Never destroyed: a store may be closed while static objects are destroyed
// at process exit.
struct Table {
  std::mutex mutex;
  std::set<Key> claimed;  // GUARDED_BY(mutex)
};

Table& table();

// A forked child has none of its parent's databases open: the handles it
// inherits are not its own to use. The table is held across the fork so
// that the child's copy is consistent.
void hold_for_fork() { table().mutex.lock(); }
void release_in_parent() { table().mutex.unlock(); }
void clear_in_child() {
  table().claimed.clear();
  table().mutex.unlock();
}

Table& table() {
  static Table* const instance = new Table;
  static const int watching_forks =
      ::pthread_atfork(&hold_for_fork, &release_in_parent, &clear_in_child);
  static_cast<void>(watching_forks);
  return *instance;
}

}  // namespace

OpenDatabaseClaim::OpenDatabaseClaim(OpenDatabaseClaim&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)), file_(other.file_) {}

OpenDatabaseClaim& OpenDatabaseClaim::operator=(OpenDatabaseClaim&& other) noexcept {
  if (this != &other) {
    release();
    fs_ = std::exchange(other.fs_, nullptr);
    file_ = other.file_;
  }
  return *this;
}

OpenDatabaseClaim::~OpenDatabaseClaim() { release(); }

bool OpenDatabaseClaim::is_claimed(const FileSystem& fs, const FileIdentity& file) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.claimed.contains(key_of(fs, file));
}

Result<OpenDatabaseClaim> OpenDatabaseClaim::claim(const FileSystem& fs, const FileIdentity& file) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.claimed.insert(key_of(fs, file)).second) {
    return make_error(ErrorKind::Locked, "The database is already open in this process");
  }
  return OpenDatabaseClaim(fs, file);
}

void OpenDatabaseClaim::move_to(const FileIdentity& file) {
  if (fs_ == nullptr) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.claimed.erase(key_of(*fs_, file_));
  t.claimed.insert(key_of(*fs_, file));
  file_ = file;
}

void OpenDatabaseClaim::release() {
  if (fs_ == nullptr) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.claimed.erase(key_of(*fs_, file_));
  fs_ = nullptr;
}

}  // namespace vellox
