/*
 * Runs file syncs on one background thread. start hands a file to the thread, and wait blocks
 * until the outcome slot is filled. Both go through one mutex-guarded slot, and each start clears
 * the previous outcome, so each start is paired with its wait.
 */
#include "vellox/common/file_syncer.h"

#include <unistd.h>

#include <utility>

namespace vellox {

FileSyncer::FileSyncer() : owner_(::getpid()), thread_([this] { run(); }) {}

FileSyncer::~FileSyncer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FileSyncer::start(File& file) {
  // In a forked child the sync runs inline, since fork copies only the calling thread, and its
  // status is left for wait.
  if (::getpid() != owner_) {
    Status synced = file.sync();
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(synced));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    file_ = &file;
    // Clearing any old outcome makes wait block for this sync rather than return a stale status.
    outcome_.reset();
  }
  wake_.notify_one();
}

Status FileSyncer::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return outcome_.has_value(); });
  Status outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

void FileSyncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || file_ != nullptr; });
    // A sync asked for is finished even when stopping: a waiter expects it.
    if (file_ == nullptr) return;
    File* file = std::exchange(file_, nullptr);
    // The lock is dropped during the sync so start and wait are not held up by a slow disk.
    lock.unlock();
    Status synced = file->sync();
    lock.lock();
    outcome_.emplace(std::move(synced));
    done_.notify_one();
  }
}

}  // namespace vellox
