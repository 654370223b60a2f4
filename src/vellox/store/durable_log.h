// The log side of a persistent store's writes. Every log entry is written
// here, and with the entries the decisions that keep memory and the files in
// step: when a write counts as durable, what a failed sync undoes, when the
// log is checkpointed and how a flush empties it.
//
// What a write leaves behind when it fails:
//   - A sync that fails makes the log refuse every later entry until it is
//     reopened (wal.h): the entry may or may not reach the disk.
//   - The write whose entry failed to sync is taken back in memory, so the
//     store reads as it did before the call that failed. A take-back that
//     fails leaves memory holding a change that was never acknowledged: the
//     store then refuses every write, flushes and compactions included (a
//     flush would make the half-undone state durable), until it is
//     reopened; the files still hold the acknowledged writes. Reads keep
//     answering.
//
// Owned by a persistent store's files; an in-memory store has none. Not
// thread-safe: the store's writer lock serializes every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/storage/wal.h"

namespace vellox {

// Log length at which a logged write checkpoints the store.
inline constexpr uint64_t kWalCheckpointThreshold = 10000;

class DurableLog {
 public:
  explicit DurableLog(Wal wal) : wal_(std::move(wal)) {}

  // One single-record write, top to bottom:
  //   1. `entry` is appended and its sync starts on a helper thread;
  //   2. apply() changes memory meanwhile: a graph insert costs about as
  //      much as a fast disk's fsync, so the two overlap;
  //   3. the sync is waited for: the call returns only once both are done;
  //   4. when the sync failed, take_back() undoes what apply() did (it is
  //      given apply()'s value, if it has one) and the write fails with the
  //      sync's error; when the take-back fails too, with the error that
  //      makes the store refuse writes until it is reopened;
  //   5. when the sync succeeded and apply() too, checkpoint() runs if the
  //      log has reached its threshold.
  // Returns what apply() returned (a Result).
  template <typename Apply, typename TakeBack, typename Checkpoint>
  std::invoke_result_t<Apply&> write(WalEntry entry, Apply&& apply, TakeBack&& take_back,
                                     Checkpoint&& checkpoint);
  // Appends `entries` in one write and syncs them, for changes applied only
  // once they are durable (deletions).
  Status write_synced(std::span<WalEntry> entries);

  // Fails once memory may hold a change that was never acknowledged (a
  // take-back that failed).
  Status check_in_step() const;
  // check_in_step(), then the log's own failure, if any: writers that do not
  // log ask before they change anything, since the flush that would make
  // them durable could not finish.
  Status check_writable();

  bool checkpoint_due() const { return wal_.len() >= checkpoint_threshold_; }
  void set_checkpoint_threshold(uint64_t entries) { checkpoint_threshold_ = entries; }
  // A checkpoint holds every logged entry: the log is emptied.
  Status mark_checkpointed() { return wal_.truncate(); }
  // A flush's main file holds every logged entry: a checkpoint entry marks
  // the place (synced) before the log is emptied.
  Status mark_flushed();

  // The log's entries after its last checkpoint entry, for replay at open.
  Result<std::vector<WalEntry>> pending_entries() { return wal_.pending_entries(); }
  // Timestamps keep growing even when the log's meta file was lost.
  void ensure_next_timestamp_at_least(uint64_t timestamp) {
    wal_.ensure_next_timestamp_at_least(timestamp);
  }
  const Wal& wal() const { return wal_; }

 private:
  template <typename TakeBack, typename Applied>
  static Status take_back_applied(TakeBack& take_back, Applied& applied);
  // Records that the write whose sync failed with `sync_error` could not be
  // taken back (`take_back_error`); returns the error every later write
  // gets.
  Error fall_out_of_step(Error sync_error, Error take_back_error);

  Wal wal_;
  uint64_t checkpoint_threshold_ = kWalCheckpointThreshold;
  std::optional<Error> out_of_step_;
};

template <typename Apply, typename TakeBack, typename Checkpoint>
std::invoke_result_t<Apply&> DurableLog::write(WalEntry entry, Apply&& apply, TakeBack&& take_back,
                                               Checkpoint&& checkpoint) {
  VELLOX_TRY(check_in_step());
  VELLOX_TRY(wal_.append_and_start_sync(std::move(entry)));
  std::invoke_result_t<Apply&> applied = apply();
  if (Status synced = wal_.finish_sync(); !synced) {
    // An apply() that failed changed nothing that needs taking back.
    if (!applied) return fail(std::move(synced).error());
    if (Status taken_back = take_back_applied(take_back, applied); !taken_back) {
      return fail(fall_out_of_step(std::move(synced).error(), std::move(taken_back).error()));
    }
    return fail(std::move(synced).error());
  }
  if (applied && checkpoint_due()) {
    // The write is durable in the log and applied, so it has succeeded
    // whatever happens here. A failed checkpoint changes nothing the last
    // committed state reads: the log keeps every entry, the next logged
    // write tries again, and a flush reports the failure if it is still
    // there.
    (void)checkpoint();
  }
  return applied;
}

template <typename TakeBack, typename Applied>
Status DurableLog::take_back_applied(TakeBack& take_back, Applied& applied) {
  if constexpr (std::is_void_v<typename Applied::value_type>) {
    return take_back();
  } else {
    return take_back(*applied);
  }
}

}  // namespace vellox
