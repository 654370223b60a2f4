// The records snapshot: the record directory (ids, slots, tombstones,
// metadata) written by the light checkpoint that empties a full log without
// rewriting the main file. Its vectors are in the vectors file.
//
// Layout (all integers little-endian):
//   "VREC" | version u32 = 2 | id count u32 | per id: length u32, UTF-8
//   bytes, slot u32 | deleted length u32, portable Roaring bitmap |
//   metadata count u32 | per entry: slot u32, length u32, compact JSON |
//   dirty length u32, portable Roaring bitmap | log truncation epoch u64
// then a trailer that older readers, which stop after the epoch, skip:
//   "VRX1" | checkpoint_sequence u64 | wal_next_timestamp u64 |
//   slot_count u64 | crc u32 (CRC-32 of every byte before it)
//
// checkpoint_sequence is the main file generation the snapshot was taken
// on top of: a snapshot is newer than the main file exactly when its
// sequence is at least the main file's (modification times can tie).
// wal_next_timestamp says which log entries the snapshot already holds.
// slot_count bounds the vectors file slots the snapshot gives meaning to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/storage/record_limits.h"

namespace vellox {

inline constexpr uint32_t kRecordsSnapshotVersion = 2;
// Every id and metadata text the store accepts can be read back. Counts and
// bitmaps grow with the store and have no limit of their own: any value a
// u32 holds is checked against the bytes present before it sizes anything.
inline constexpr uint64_t kMaxSnapshotIdLength = kMaxIdLength;
inline constexpr uint64_t kMaxSnapshotMetadataLength = kMaxMetadataLength;
// Slots are 32-bit record numbers.
inline constexpr uint64_t kMaxSnapshotSlotCount = UINT32_MAX;

struct RecordsSnapshot {
  // Id -> slot in the order written (the reader keeps repeats; the store
  // decides what a repeated id means).
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  Bitmap deleted;
  std::map<uint32_t, std::string> metadata;  // compact JSON text per slot
  Bitmap dirty_since_flush;
  uint64_t wal_truncation_epoch = 0;
  uint64_t checkpoint_sequence = 0;
  uint64_t wal_next_timestamp = 0;
  uint64_t slot_count = 0;
};

std::vector<std::byte> encode_records_snapshot(const RecordsSnapshot& snapshot);

// Decodes a whole snapshot file. Every count and length is checked against
// its limit and the bytes present before anything is allocated. Failures
// are ErrorKind::Corruption: a damaged or cut file fails its checksum, and a
// file without the trailer (not written by this system, or cut exactly
// there) is refused rather than trusted without one.
Result<RecordsSnapshot> decode_records_snapshot(std::span<const std::byte> bytes);

// Durably replaces the snapshot at `path` (temporary file, sync, rename,
// directory sync).
Status write_records_snapshot(FileSystem& fs, const std::string& path,
                              const RecordsSnapshot& snapshot);
// The checkpoint sequence in the trailer of the snapshot at `path`, read
// without the rest of the file, so that a snapshot older than the main file
// is set aside without being decoded; nothing when the file is too short or
// ends without the trailer magic. The value is not verified: a caller that
// goes on to use the snapshot decodes it with load_records_snapshot.
Result<std::optional<uint64_t>> read_records_snapshot_sequence(FileSystem& fs,
                                                               const std::string& path);
// Reads and decodes the snapshot at `path`; a missing file is
// ErrorKind::NotFound.
Result<RecordsSnapshot> load_records_snapshot(FileSystem& fs, const std::string& path);

}  // namespace vellox
