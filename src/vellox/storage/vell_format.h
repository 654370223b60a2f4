// Layout of the main (.vell) file, shared by its reader and writer. All
// integers are little-endian.
//
//   0      4096 bytes   header page (below)
//   8192   ...          data segments, each starting at a multiple of 8192
//   M      8 bytes      manifest header: length u32, crc u32 (CRC-32 of the
//                       manifest bytes)
//   M + 8  length       manifest, in the compact encoding (vell_manifest.h)
//   end    64 bytes     footer (below); the file ends with it
//
// M is the first multiple of 8192 after the last segment (8192 when there is
// none), except in a freshly created file, where the manifest follows the
// header page at 4096.
//
// Header page (everything not listed is zero):
//   0 "VELL" | 4 version_major u16 = 1 | 6 version_minor u16 = 0 |
//   8 dimensions u32 | 12 count u64 | 20 quantization u8 | 21 metric u8 |
//   24 hnsw_m u32 | 28 hnsw_ef_construction u32 | 32 hnsw_ef_search u32 |
//   40 entry_point u64
//
// Footer:
//   0 magic u32 = 0x0DEDB002 | 4 version u32 = 1 | 8 manifest_offset u64 |
//   16 total_len u64 (offset of the footer) | 24..59 zero |
//   60 crc u32 (CRC-32 of footer bytes 0..59)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vellox/common/result.h"
#include "vellox/distance/metric.h"

namespace vellox {

inline constexpr size_t kVellHeaderSize = 4096;
inline constexpr size_t kVellFooterSize = 64;
inline constexpr size_t kManifestHeaderSize = 8;
inline constexpr uint64_t kVellPageSize = 8192;
inline constexpr uint32_t kVellFooterMagic = 0x0DEDB002;
inline constexpr uint32_t kVellFooterVersion = 1;
inline constexpr std::array<std::byte, 4> kVellMagic = {std::byte{'V'}, std::byte{'E'},
                                                        std::byte{'L'}, std::byte{'L'}};
// Segments are recorded with 32-bit lengths.
inline constexpr uint64_t kMaxSegmentLength = UINT32_MAX;

inline constexpr const char* kVellBadFooter =
    "Invalid or missing VellFooter. Legacy V1 files are no longer supported.";
inline constexpr const char* kVellBadMagic = "Invalid magic bytes";
inline constexpr const char* kVellManifestOffsetOverflow = "Manifest offset overflow";
inline constexpr const char* kVellManifestHeaderOutOfBounds = "Manifest header out of bounds";
inline constexpr const char* kVellManifestLengthOverflow = "Manifest length overflow";
inline constexpr const char* kVellManifestDataOutOfBounds = "Manifest data out of bounds";
inline constexpr const char* kVellManifestCrcMismatch =
    "Manifest CRC mismatch - data may be corrupted";
inline constexpr const char* kVellSegmentTooLong = "Segment data exceeds u32::MAX bytes";
inline constexpr const char* kVellLocked = "Database is locked by another process";

// How stored vectors are encoded. Only F32 and Sq8 are written; a reader
// maps any byte above Pq to F32.
enum class QuantizationCode : uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };
QuantizationCode quantization_from_byte(uint8_t byte);

struct VellHeader {
  uint16_t version_major = 1;
  uint16_t version_minor = 0;
  uint32_t dimensions = 0;
  // Live record count when the page was written; the manifest's "count"
  // entry is authoritative.
  uint64_t count = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  uint64_t entry_point = 0;
};

std::array<std::byte, kVellHeaderSize> encode_vell_header(const VellHeader& header);
// Fails with kVellBadMagic. Unknown metric and quantization bytes read as L2
// and F32.
Result<VellHeader> decode_vell_header(std::span<const std::byte, kVellHeaderSize> page);

struct VellFooter {
  uint64_t manifest_offset = 0;
  uint64_t total_len = 0;
};

std::array<std::byte, kVellFooterSize> encode_vell_footer(const VellFooter& footer);
// Fails with kVellBadFooter when the magic or the CRC is wrong.
Result<VellFooter> decode_vell_footer(std::span<const std::byte, kVellFooterSize> bytes);

// Rounds up to the next multiple of kVellPageSize.
inline constexpr uint64_t align_to_page(uint64_t offset) {
  return (offset + kVellPageSize - 1) & ~(kVellPageSize - 1);
}

}  // namespace vellox
