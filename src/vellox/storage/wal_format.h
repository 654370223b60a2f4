// Layout of the write-ahead log, shared by its reader and writer. All
// integers are little-endian.
//
// The log is a sequence of entries with no file header and no padding:
//   0  entry_type u8 | 1 flags u8 | 2 header check u16 | 4 timestamp u64 (a
//   sequence number) | 12 data_len u32 | 16 checksum u32 (CRC-32 of the
//   data, 0 for empty data) | 20 data
//
// flags: kWalFlagChecked on every entry this version writes, and
// kWalFlagMoreFollow on every entry of a write but its last, so a reader
// knows where each write (a single record, or a batch of deletions synced
// once) ends. The header check is the low 16 bits of the CRC-32 of bytes 0,
// 1 and 4..19; together with the data checksum it covers every byte.
// Entries of older logs have zero bytes 1..3: they are read as one write
// each, without a header check. A flipped kWalFlagChecked bit cannot pass
// as such an entry unless the rest of bytes 1..3 is zero too, and then the
// entry reads exactly as written. Older readers ignore bytes 1..3, so they
// still read the entries written now.
//
// Timestamps grow by one within a write and only grow between writes.
//
// Entry data (u32 lengths; strings are a u32 byte length then UTF-8):
//   InsertNode  id, a reserved zero byte, n u32, n f32, m u32, m bytes of
//               metadata as compact JSON (m = 0: no metadata)
//   DeleteNode  id
//   InsertNodeWithText
//               the InsertNode data, then the record's text for the
//               keyword index (a string, at most kMaxWalTextLength bytes)
//   InsertEdge  from_id, to_id, edge_type, weight f32, m u32, m bytes of
//               edge metadata as compact JSON (m = 0: none)
//   DeleteEdge  from_id, to_id, edge_type
//   InsertSparse  an InsertNode payload whose reserved byte holds flags
//               (kWalSparseOnly: the record has no dense vector of its own),
//               then s u32, s u32 dimensions (strictly increasing), s f32
//               finite weights: the record written with its sparse vector
//   InsertMultiVector  id, token_dim u32, token count u32, count x token_dim
//               f32 (the document's tokens as stored), m u32, m bytes of
//               metadata as compact JSON (m = 0: no metadata); the record's
//               vector is the tokens' encoding, computed again on replay
//   Checkpoint  empty
//
// Meta file (log name + ".meta"), four u64 words: 0 unused (zero), 1 the
// last timestamp handed out, 2 the entry count (zero: the log is counted at
// open), 3 the truncation epoch. A 24-byte file (no epoch word) reads as
// epoch 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vellox/storage/record_limits.h"

namespace vellox {

enum class WalEntryType : uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  InsertNodeWithText = 5,
  InsertSparse = 7,
  InsertMultiVector = 9,
  Checkpoint = 100,
};

inline constexpr bool is_known_wal_entry_type(uint8_t byte) {
  return (byte >= 1 && byte <= 5) || byte == 7 || byte == 9 || byte == 100;
}

inline constexpr size_t kWalHeaderSize = 20;
inline constexpr uint8_t kWalFlagChecked = 0x80;
inline constexpr uint8_t kWalFlagMoreFollow = 0x01;
inline constexpr uint8_t kWalSparseOnly = 0x01;
inline constexpr size_t kWalMetaSize = 32;
inline constexpr size_t kWalLegacyMetaSize = 24;

// Limits shared by the reader, which refuses larger values, and the writer,
// which refuses to log what the reader would refuse. The record limits are
// the store's own, so the log holds every record the store accepts.
inline constexpr uint64_t kMaxWalEntryDataLen = 104857600;  // 100 MiB
inline constexpr uint64_t kMaxWalIdLength = kMaxIdLength;
inline constexpr uint64_t kMaxWalVectorDimension = kMaxVectorDimension;
inline constexpr uint64_t kMaxWalMetadataLength = kMaxMetadataLength;
inline constexpr uint64_t kMaxWalTextLength = kMaxMetadataLength;
// Tokens one multi-vector document may keep.
inline constexpr uint64_t kMaxWalTokenCount = 65535;
// The largest record fits in one entry.
static_assert(4 + kMaxWalIdLength + 1 + 4 + 4 * kMaxWalVectorDimension + 4 + kMaxWalMetadataLength +
                  4 + kMaxWalTextLength <=
              kMaxWalEntryDataLen);

}  // namespace vellox
