#include "vellox/store/durable_log.h"

namespace vellox {

Status DurableLog::write_synced(std::span<WalEntry> entries) {
  VELLOX_TRY(check_in_step());
  VELLOX_TRY(wal_.append_batch(entries));
  return wal_.sync();
}

Status DurableLog::check_in_step() const {
  if (out_of_step_) return fail(*out_of_step_);
  return ok();
}

Status DurableLog::check_writable() {
  VELLOX_TRY(check_in_step());
  return wal_.check_usable();
}

Status DurableLog::mark_flushed() {
  VELLOX_TRY(wal_.append_and_sync(WalEntry::checkpoint()));
  return wal_.truncate();
}

Error DurableLog::fall_out_of_step(Error sync_error, Error take_back_error) {
  // The kind is the sync's: the files are sound, memory is what went wrong
  // with them, and a reopen reads the files again.
  Error error = std::move(sync_error)
                    .context(take_back_error.text())
                    .context(
                        "The store must be reopened: a write whose log entry failed to "
                        "sync could not be taken back");
  out_of_step_ = error;
  return error;
}

}  // namespace vellox
