// The write-ahead log of a persistent database: single-record changes are
// appended and synced before the call that made them returns.
//
// Timestamps are sequence numbers that only grow, across truncations and
// reopenings (the meta file keeps the last one), so an owner can record in
// its checkpoints the next timestamp and later skip exactly the entries a
// checkpoint already contains.
//
// The truncation epoch counts truncations; it is kept in the meta file and
// never goes back, even when the log is empty at open.
//
// Failure is sticky where the log's state is uncertain: after a failed sync
// (the kernel may have dropped the pages) or an append whose torn bytes could
// not be cut off, every later call fails until the log is reopened, because
// an entry reported as failed could otherwise reappear behind newer ones.
//
// Not thread-safe: the owner serializes all calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellox/common/file_syncer.h"
#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/storage/wal_entry.h"

namespace vellox {

// The next timestamp the meta file of the log at `path` records, read
// without opening the log (which would cut a torn tail); nothing when the
// meta file is missing or unreadable. It outlives the entries a truncation
// empties out, so it says how far an empty log got.
std::optional<uint64_t> read_wal_meta_next_timestamp(FileSystem& fs, const std::string& path);

class Wal {
 public:
  // Opens or creates the log at `path` (its meta file is path + ".meta").
  // A torn tail left by a crash is cut off (and the cut synced) here, before
  // anything can be appended behind it. A damaged log fails the open with
  // ErrorKind::Corruption naming the file and the offset, and is left
  // untouched (see wal_reader.h for what counts as torn and as damaged).
  static Result<Wal> open(FileSystem& fs, const std::string& path);

  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&&) noexcept = default;

  // Reads the log and returns the entries to replay: the intact entries
  // after the last Checkpoint entry whose timestamp is at least
  // `first_uncovered_timestamp` (the next timestamp recorded by the
  // checkpoint the caller loaded; 0 replays everything).
  Result<std::vector<WalEntry>> pending_entries(uint64_t first_uncovered_timestamp = 0);

  // Appends without syncing; stamps the entry with the next timestamp. A
  // failed append is cut off again before returning.
  Status append(WalEntry entry);
  // Appends several entries in one write (a batch of deletions or edges).
  // The log's owner syncs after each write: the reader tells a torn write
  // from damage by where writes end, and two unsynced writes torn by a power
  // loss may read as damage.
  Status append_batch(std::span<WalEntry> entries);
  // Makes every appended entry durable (fsync).
  Status sync();
  Status append_and_sync(WalEntry entry);
  // append_and_sync in two halves, so that the caller can work while the
  // entry is synced on a helper thread: the entry is durable once
  // finish_sync() has returned success. Any other call on the log first
  // waits for a sync in flight.
  Status append_and_start_sync(WalEntry entry);
  Status finish_sync();

  // Empties the log and advances the epoch. The meta file holding the new
  // epoch is made durable first, then the log is truncated and synced: a
  // crash between the two leaves old entries under a newer epoch, which a
  // checkpoint of the older epoch replays again (entries are idempotent),
  // never the reverse, which would skip new entries.
  Status truncate();

  // The failure that made the log unusable, if any (after waiting for a
  // sync in flight): writers that do not log ask before they change
  // anything, since the flush that would make them durable cannot finish.
  Status check_usable();

  uint64_t len() const { return entry_count_; }
  uint64_t truncation_epoch() const { return truncation_epoch_; }
  uint64_t next_timestamp() const { return next_timestamp_; }
  // Raises the next timestamp to at least `timestamp` (from a checkpoint
  // that recorded it, in case the meta file was lost).
  void ensure_next_timestamp_at_least(uint64_t timestamp);
  const std::string& path() const { return path_; }
  const std::string& meta_path() const { return meta_path_; }

 private:
  Wal(FileSystem& fs, std::string path);
  Status write_entries(std::span<WalEntry> entries);

  FileSystem* fs_;
  std::string path_;
  std::string meta_path_;
  std::unique_ptr<File> file_;
  uint64_t end_ = 0;  // end of the last intact entry; appends go here
  uint64_t next_timestamp_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t truncation_epoch_ = 0;
  std::optional<Error> failed_;
  std::unique_ptr<FileSyncer> syncer_;  // started by the first append_and_start_sync
  bool sync_in_flight_ = false;
};

}  // namespace vellox
