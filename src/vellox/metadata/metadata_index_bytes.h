// The stored form of the metadata index, kept in the main file's manifest
// (field `metadata_index`). Integers are little-endian; the form has no
// magic number, version or checksum of its own (the main file's checksum
// covers it):
//
//   field count                  u32
//   per field:
//     name                       u32 length, UTF-8 bytes
//     kind                       u8: 0 keyword, 1 boolean, 2 numeric
//     keyword: term count        u32, then per term: u32 length, UTF-8
//                                bytes, u32 length, bitmap
//     boolean:                   u32 length, true bitmap; u32 length,
//                                false bitmap
//     numeric: entry count       u32, then per entry in ascending key
//                                order: f64 key, u32 length, bitmap
//   value kinds (only when some field is numeric):
//     marker                     u32 kValueKindsMarker
//     field count                u32
//     per numeric field:         u32 length, name; u32 length, bitmap of
//                                the slots holding a floating-point value;
//                                u32 length, bitmap of the slots holding
//                                an integer no double represents
//
// Bitmaps are in the portable Roaring format. Fields and terms come in hash
// map order, so equal indexes may serialize differently.
//
// Numeric entries are keyed by doubles alone, which cannot tell 1 from 1.0;
// filters can, so the value kinds follow the last field. A reader that knows
// only the fields ignores bytes after them. Bytes whose numeric fields come
// without their value kinds do not decode (the owner then rebuilds the
// index from the records), since an index restored from them could answer
// filters differently than the records do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/metadata/metadata_index.h"

namespace vellox {

// Reader limits: each count or length is checked before anything is
// allocated for it, and failing one gives "{label} too large: {} > {}".
inline constexpr uint32_t kMaxIndexFieldCount = 10000;
inline constexpr uint32_t kMaxIndexNameLength = 65536;
inline constexpr uint32_t kMaxIndexTermCount = 100000000;
inline constexpr uint32_t kMaxIndexBitmapLength = 16777216;
inline constexpr uint32_t kMaxIndexEntryCount = 100000000;

inline constexpr uint32_t kValueKindsMarker = 0x4B4E4B56;  // "VKNK"

// Fails only when a count or length does not fit in 32 bits:
// "{label} exceeds u32::MAX: {}".
Result<std::vector<std::byte>> metadata_index_to_bytes(const MetadataIndex& index);

// Fails (ErrorKind::Corruption) on a limit exceeded, input that ends inside
// an item ("failed to fill whole buffer"), a name or term that is not UTF-8,
// an unknown kind byte ("Unknown field index type: {}"), a bitmap the
// portable reader rejects, or numeric fields without their value kinds.
// A repeated name, term or key replaces the earlier one; a NaN key (which
// no index holds) is dropped.
Result<MetadataIndex> metadata_index_from_bytes(std::span<const std::byte> bytes);

}  // namespace vellox
