// The file of one frozen segment, "segment_{id}.bin". All integers are
// little-endian.
//
//   0    8    magic "VESEG\0\0\0"
//   8    4    version u32: 2
//   12   8    segment id u64
//   20   1    entry point flag; 1 is followed by the entry node id (u32)
//   E    4    metric length L1 (<= 4096), then the metric, compact encoding
//        4    parameter length L2 (<= 4096), then HNSWParams, compact
//             encoding: m, ef_construction, ml, seed, max_level
//        28   len, node_size, neighbors_offset, vector_offset,
//             metadata_offset, dimensions, max_neighbors (u32 each)
//   H         zero bytes up to the next multiple of 64
//   data_offset   len * node_size bytes: the node records, verbatim
//   D    8    auxiliary length A (<= 1 GiB), then A bytes:
//             storage mode u8 (0 float, 1 SQ8), trained u8, parameter flag
//             u8 [scale f32, offset f32], norms (u64 count, f32s), code sums
//             (u64 count, i32s), a retired 36-byte quantizer block (zeros),
//             upper levels (u64 entries; each u32 node, u8 k, k lists of
//             u16 count and u32 ids, list i holding level i + 1; written in
//             ascending node order, read in any)
//   T    8    checksum trailer: magic "VSCK", then the CRC-32 of every byte
//             before the trailer (u32); the file ends there
//
// The node block starts on a 64-byte boundary so that a mapped record is
// aligned as an owned one; it is mapped at load, and read once through the
// mapping to verify the checksum.
//
// The trailer sits where version-2 readers without it stop reading, so the
// files stay readable by them. A file is loaded only when its trailer
// verifies: the mapped records are what searches and reads serve, and a
// flipped bit there would otherwise be answered as data. A file without a
// trailer (written before it existed, or a version-1 file) cannot be
// verified and is refused like a damaged one; its owner rebuilds the graph
// from the checksummed records and saves verifiable files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vellox/common/byte_reader.h"
#include "vellox/distance/metric.h"
#include "vellox/hnsw/hnsw_params.h"

namespace vellox {

inline constexpr char kSegmentMagic[8] = {'V', 'E', 'S', 'E', 'G', 0, 0, 0};
inline constexpr uint32_t kSegmentVersion = 2;
inline constexpr uint32_t kMaxSegmentFieldBytes = 4096;  // metric and parameter encodings
inline constexpr uint64_t kMaxAuxiliaryBytes = uint64_t{1} << 30;
inline constexpr uint64_t kAuxiliarySafetyCap = 1000000000;  // element counts in the block
inline constexpr size_t kSegmentDataAlignment = 64;
inline constexpr char kSegmentChecksumMagic[4] = {'V', 'S', 'C', 'K'};
inline constexpr size_t kSegmentTrailerBytes = 8;
// The longest possible header, padding included.
inline constexpr size_t kMaxSegmentHeaderBytes =
    25 + 4 + kMaxSegmentFieldBytes + 4 + kMaxSegmentFieldBytes + 28 + kSegmentDataAlignment;

struct SegmentHeader {
  uint32_t version = kSegmentVersion;
  uint64_t id = 0;
  std::optional<uint32_t> entry_point;
  Metric distance_fn = Metric::L2;
  hnsw::HNSWParams params;
  uint32_t len = 0;
  uint32_t node_size = 0;
  uint32_t neighbors_offset = 0;
  uint32_t vector_offset = 0;
  uint32_t metadata_offset = 0;
  uint32_t dimensions = 0;
  uint32_t max_neighbors = 0;
  uint64_t data_offset = 0;
};

// The metric and graph parameter fields of the header, in the compact
// encoding (codec_writer.h): the metric's enumeration index; m,
// ef_construction, ml, seed and max_level.
std::vector<std::byte> encode_segment_metric(Metric metric);
std::vector<std::byte> encode_segment_params(const hnsw::HNSWParams& params);
// Decoding failures are serialization errors.
Result<Metric> decode_segment_metric(std::span<const std::byte> bytes);
Result<hnsw::HNSWParams> decode_segment_params(std::span<const std::byte> bytes);

// Parses the header at the reader's position; data_offset is the position
// the reader reaches. REQUIRES: the reader words short input as
// ShortInput::kNeedBytes.
Result<SegmentHeader> parse_header(ByteReader& reader);

}  // namespace vellox
