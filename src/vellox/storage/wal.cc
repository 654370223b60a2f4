/*
 * Opens, appends to, syncs and empties the write-ahead log, and keeps a small meta file beside it.
 * open scans the log once to cut off any torn tail and to learn its end, entry count and highest
 * timestamp, then combines that with the meta file's last timestamp and epoch. After that, appends
 * go at end_ with consecutive timestamps. Appends, syncs, reads and truncation first pass through
 * check_usable, which waits out a background sync and refuses to go on once failed_ holds an
 * error.
 */
#include "vellox/storage/wal.h"

#include <array>

#include "vellox/common/little_endian.h"
#include "vellox/storage/file_names.h"
#include "vellox/storage/wal_reader.h"

namespace vellox {
namespace {

struct Meta {
  uint64_t last_timestamp = 0;
  uint64_t truncation_epoch = 0;
};

// The meta file, or nothing when it is missing, unreadable or of another
// length (then the log is counted by scanning).
std::optional<Meta> read_meta(FileSystem& fs, const std::string& path) {
  auto bytes = read_file(fs, path, kWalMetaSize);
  // Either meta length is accepted; any other length, or a failed read, makes the caller fall back
  // on the log scan alone.
  if (!bytes || (bytes->size() != kWalMetaSize && bytes->size() != kWalLegacyMetaSize)) {
    return std::nullopt;
  }
  // A file of the shorter kWalLegacyMetaSize length has no epoch field and reads as epoch 0; the
  // last timestamp sits at offset 8 in both layouts.
  const uint64_t epoch = bytes->size() == kWalMetaSize ? load_le_at<uint64_t>(*bytes, 24) : 0;
  return Meta{load_le_at<uint64_t>(*bytes, 8), epoch};
}

}  // namespace

std::optional<uint64_t> read_wal_meta_next_timestamp(FileSystem& fs, const std::string& path) {
  const std::optional<Meta> meta = read_meta(fs, compute_wal_meta_path(path));
  if (!meta) return std::nullopt;
  return meta->last_timestamp + 1;
}

Wal::Wal(FileSystem& fs, std::string path)
    : fs_(&fs), path_(std::move(path)), meta_path_(compute_wal_meta_path(path_)) {}

Result<Wal> Wal::open(FileSystem& fs, const std::string& path) {
  Wal wal(fs, path);
  // Asked before the open with kCreate, since after it the file would always exist.
  VELLOX_ASSIGN_OR_RETURN(const bool existed, fs.exists(path));
  VELLOX_ASSIGN_OR_RETURN(wal.file_, fs.open(path, OpenMode::kCreate));
  if (!existed) {
    // A new log's name must be durable before its first entry is
    // acknowledged, or a power loss takes the whole file with it.
    Status synced = fs.sync_dir(parent_dir(path));
    // A file system that cannot sync directories is tolerated; any other failure aborts the open.
    if (!synced && synced.error().kind() != ErrorKind::Unsupported) {
      return fail(std::move(synced).error());
    }
  }
  VELLOX_ASSIGN_OR_RETURN(const WalScan scan, scan_wal(*wal.file_, false));
  if (scan.damage) return fail(wal_damage_error(path, *scan.damage));
  // Bytes past intact_end are a torn tail. Cutting and syncing them here keeps the first append
  // from landing behind them.
  if (scan.intact_end < scan.file_length) {
    VELLOX_TRY(wal.file_->truncate(scan.intact_end));
    VELLOX_TRY(wal.file_->sync());
  }
  wal.end_ = scan.intact_end;
  wal.entry_count_ = scan.entry_count;
  if (const std::optional<Meta> meta = read_meta(fs, wal.meta_path_)) {
    wal.truncation_epoch_ = meta->truncation_epoch;
    // Without a meta file the epoch and next timestamp stay 0 and only the scan below sets the
    // timestamp.
    wal.next_timestamp_ = meta->last_timestamp + 1;
  }
  // The larger source wins: a meta last timestamp of 9 gives 10, and a scanned maximum of 14 then
  // raises it to 15.
  if (scan.max_timestamp) wal.ensure_next_timestamp_at_least(*scan.max_timestamp + 1);
  return wal;
}

Result<std::vector<WalEntry>> Wal::pending_entries(uint64_t first_uncovered_timestamp) {
  VELLOX_TRY(check_usable());
  VELLOX_ASSIGN_OR_RETURN(WalScan scan, scan_wal(*file_, true));
  if (scan.damage) return fail(wal_damage_error(path_, *scan.damage));
  std::vector<WalEntry> pending = entries_after_checkpoint(std::move(scan.entries));
  std::erase_if(pending,
                [&](const WalEntry& entry) { return entry.timestamp < first_uncovered_timestamp; });
  return pending;
}

Status Wal::check_usable() {
  // No loop back into check_usable: finish_sync clears sync_in_flight_ before it waits, so its
  // !sync_in_flight_ branch is never taken from here.
  if (sync_in_flight_) (void)finish_sync();  // a failure is kept in failed_
  if (failed_) return fail(Error(*failed_).context("The write-ahead log failed earlier"));
  return ok();
}

Status Wal::write_entries(std::span<WalEntry> entries) {
  VELLOX_TRY(check_usable());
  std::vector<std::byte> bytes;
  // Entries are stamped in place and in order: with next_timestamp_ at 5, three entries get 5, 6
  // and 7, and only a successful write moves next_timestamp_ to 8.
  uint64_t timestamp = next_timestamp_;
  for (size_t i = 0; i < entries.size(); ++i) {
    WalEntry& entry = entries[i];
    entry.timestamp = timestamp++;
    // Every entry but the last carries the more-follow flag, marking where this one write ends.
    const auto encoded = entry.encode(i + 1 < entries.size());
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  Status written = file_->write_at(end_, bytes);
  if (!written) {
    // Cut the torn bytes off so the next append does not land behind them.
    if (Status cut = file_->truncate(end_); !cut) failed_ = cut.error();
    return written;
  }
  // State moves forward only after the whole buffer is written, so a failed write leaves end_, the
  // count and the timestamps as they were.
  end_ += bytes.size();
  next_timestamp_ = timestamp;
  entry_count_ += entries.size();
  return ok();
}

Status Wal::append(WalEntry entry) { return write_entries(std::span(&entry, 1)); }

Status Wal::append_batch(std::span<WalEntry> entries) { return write_entries(entries); }

Status Wal::sync() {
  VELLOX_TRY(check_usable());
  Status synced = file_->sync();
  if (!synced) failed_ = synced.error();
  return synced;
}

Status Wal::append_and_sync(WalEntry entry) {
  VELLOX_TRY(append(std::move(entry)));
  return sync();
}

Status Wal::append_and_start_sync(WalEntry entry) {
  VELLOX_TRY(append(std::move(entry)));
  if (!syncer_) syncer_ = std::make_unique<FileSyncer>();
  syncer_->start(*file_);
  // The file is not synced yet; the entry is durable only once finish_sync returns success.
  sync_in_flight_ = true;
  return ok();
}

Status Wal::finish_sync() {
  if (!sync_in_flight_) return check_usable();
  sync_in_flight_ = false;
  Status synced = syncer_->wait();
  if (!synced) failed_ = synced.error();
  return synced;
}

Status Wal::truncate() {
  VELLOX_TRY(check_usable());
  const uint64_t epoch = truncation_epoch_ + 1;
  // Guards the unsigned subtraction: a log that never issued a timestamp records 0 instead of
  // wrapping.
  const uint64_t last_timestamp = next_timestamp_ == 0 ? 0 : next_timestamp_ - 1;
  std::array<std::byte, kWalMetaSize> meta{};
  store_le_at<uint64_t>(meta, 8, last_timestamp);
  store_le_at<uint64_t>(meta, 24, epoch);
  // If replacing the meta file fails, the log and the epoch are untouched and nothing becomes
  // sticky.
  VELLOX_TRY(replace_file(*fs_, meta_path_, meta));
  // The new epoch is already durable in the meta file, so it is kept even if emptying the log
  // fails below.
  truncation_epoch_ = epoch;
  Status emptied = file_->truncate(0);
  if (emptied) emptied = file_->sync();
  if (!emptied) {
    failed_ = emptied.error();
    return emptied;
  }
  // next_timestamp_ is left as it is, so timestamps keep growing across truncations.
  end_ = 0;
  entry_count_ = 0;
  return ok();
}

void Wal::ensure_next_timestamp_at_least(uint64_t timestamp) {
  // Only raises the timestamp and never lowers it, so an older checkpoint cannot bring back
  // timestamps already used.
  next_timestamp_ = std::max(next_timestamp_, timestamp);
}

}  // namespace vellox
