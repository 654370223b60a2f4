// The main file's manifest: the record directory and the auxiliary indexes,
// written in the compact encoding (codec_writer.h) as these fields in order:
//
//   nodes               sequence of NodeLocation (offset u64, length u32,
//                       segment_type enumeration): the data segments
//   prev_manifest       optional u64, always absent
//   max_node_id         u32: largest slot in id_to_index, 0 when empty
//   deleted             Roaring bitmap of deleted slots
//   id_to_index         map string -> u32
//   index_to_id         map u32 -> string
//   metadata            map u32 -> bytes (compact JSON text)
//   metadata_index      optional bytes
//   config              map string -> u64 (vell_config.h)
//   multivec_offsets    optional bytes
//   sparse_index_bytes  optional bytes
//   edge_store_bytes    optional bytes
//
// Maps are written in key order, so equal manifests encode to equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/common/result.h"

namespace vellox {

// Kinds of data segment. The values are those other formats use; the compact
// encoding writes the declaration index (value - 1).
enum class SegmentType : uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,  // the serialized graph index
  Manifest = 6,
  MultiVectors = 7,  // multi-vector token bytes
  SparseVectors = 8,
};
inline constexpr uint32_t kSegmentTypeCount = 8;

struct NodeLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
  SegmentType segment_type = SegmentType::IndexMetadata;
  friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

using ByteBuffer = std::vector<std::byte>;

struct VellManifest {
  std::vector<NodeLocation> nodes;
  std::optional<uint64_t> prev_manifest;
  uint32_t max_node_id = 0;
  Bitmap deleted;
  std::map<std::string, uint32_t> id_to_index;
  std::map<uint32_t, std::string> index_to_id;
  std::map<uint32_t, std::string> metadata;
  std::optional<ByteBuffer> metadata_index;
  std::map<std::string, uint64_t> config;
  std::optional<ByteBuffer> multivec_offsets;
  std::optional<ByteBuffer> sparse_index_bytes;
  std::optional<ByteBuffer> edge_store_bytes;
};

ByteBuffer encode_manifest(const VellManifest& manifest);
// Decodes from the front of `bytes`; trailing bytes are ignored. Fails with
// the codec's messages (ErrorKind::Corruption).
Result<VellManifest> decode_manifest(std::span<const std::byte> bytes);

}  // namespace vellox
