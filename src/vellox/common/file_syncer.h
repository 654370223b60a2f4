// Runs File::sync on a helper thread, so that the caller can do other work
// while the disk commits: the log of a persistent store syncs a single
// write's entry while the write is applied in memory, and the call returns
// only once both are done.
//
// One sync at a time: start() and then wait() before the next start(), and
// the file is left alone in between. A process forked after the thread was
// started has no such thread; there start() syncs on the calling thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/types.h>

#include "vellox/common/fs.h"

namespace vellox {

class FileSyncer {
 public:
  FileSyncer();
  ~FileSyncer();
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;

  // Starts syncing `file`. REQUIRES: no sync in flight.
  void start(File& file);
  // The outcome of the sync started last. REQUIRES: a sync was started.
  Status wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  File* file_ = nullptr;           // GUARDED_BY(mutex_): the file to sync, until taken
  std::optional<Status> outcome_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;          // GUARDED_BY(mutex_)
  const pid_t owner_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace vellox
