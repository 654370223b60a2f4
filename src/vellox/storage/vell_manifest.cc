/*
 * Serializes a VellManifest to the compact encoding and back. encode_manifest writes each field in
 * a fixed order through CodecWriter, and decode_manifest reads them in that same order through
 * CodecReader, so adding, removing or moving a field means changing both functions together. The
 * helpers in the anonymous namespace each turn one encoded shape (optional bytes, node list,
 * counted map) into its C++ type and stop at the first codec error, which decode_manifest passes
 * straight back.
 */
#include "vellox/storage/vell_manifest.h"

#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"

namespace vellox {
namespace {

// An optional buffer is a presence tag followed by the bytes only when present, so an absent
// buffer costs just the tag.
void put_optional_bytes(CodecWriter& w, const std::optional<ByteBuffer>& bytes) {
  w.put_option_tag(bytes.has_value());
  if (bytes) w.put_bytes(*bytes);
}

Result<std::optional<ByteBuffer>> get_optional_bytes(CodecReader& r) {
  VELLOX_ASSIGN_OR_RETURN(const bool present, r.get_option_tag());
  if (!present) return std::optional<ByteBuffer>();
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes());
  // The ByteBuffer is built from the returned range, so the manifest owns its own copy of the
  // bytes.
  return std::optional<ByteBuffer>(ByteBuffer(bytes.begin(), bytes.end()));
}

Result<std::vector<NodeLocation>> get_nodes(CodecReader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t count, r.get_count());
  std::vector<NodeLocation> nodes;
  // The count comes from the input, so codec_reserve_limit caps the up-front reservation;
  // push_back still grows the vector if more nodes actually decode.
  nodes.reserve(codec_reserve_limit<NodeLocation>(count));
  for (uint64_t i = 0; i < count; ++i) {
    NodeLocation node;
    VELLOX_ASSIGN_OR_RETURN(node.offset, r.get_u64());
    VELLOX_ASSIGN_OR_RETURN(node.length, r.get_u32());
    VELLOX_ASSIGN_OR_RETURN(const uint32_t index, r.get_enum_index(kSegmentTypeCount));
    // The encoding stores value - 1, so index 0 becomes Vectors (1) and index 7 becomes
    // SparseVectors (8); get_enum_index refuses anything at or above kSegmentTypeCount.
    node.segment_type = static_cast<SegmentType>(index + 1);
    nodes.push_back(node);
  }
  return nodes;
}

// Maps have no reservation: they grow node by node as entries arrive. A key
// seen twice keeps its later value.
template <typename K, typename V, typename GetKey, typename GetValue>
Result<std::map<K, V>> get_map(CodecReader& r, GetKey get_key, GetValue get_value) {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t count, r.get_count());
  std::map<K, V> map;
  for (uint64_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(K key, get_key(r));
    VELLOX_ASSIGN_OR_RETURN(V value, get_value(r));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

Result<std::string> get_string(CodecReader& r) { return r.get_string(); }
Result<uint32_t> get_u32(CodecReader& r) { return r.get_u32(); }
Result<uint64_t> get_u64(CodecReader& r) { return r.get_u64(); }
// Metadata JSON travels as raw bytes rather than as a codec string, and it is returned without any
// validation.
Result<std::string> get_byte_string(CodecReader& r) {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes());
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

ByteBuffer encode_manifest(const VellManifest& m) {
  CodecWriter w;
  w.put_count(m.nodes.size());
  for (const NodeLocation& node : m.nodes) {
    w.put_varint(node.offset);
    w.put_varint(node.length);
    // Mirrors the index + 1 in get_nodes: a segment type of value 4 (Metadata) is written as index
    // 3.
    w.put_enum_index(static_cast<uint32_t>(node.segment_type) - 1);
  }
  w.put_option_tag(m.prev_manifest.has_value());
  if (m.prev_manifest) w.put_varint(*m.prev_manifest);
  w.put_varint(m.max_node_id);
  w.put_bitmap(m.deleted);
  w.put_count(m.id_to_index.size());
  for (const auto& [id, slot] : m.id_to_index) {
    w.put_string(id);
    w.put_varint(slot);
  }
  w.put_count(m.index_to_id.size());
  for (const auto& [slot, id] : m.index_to_id) {
    w.put_varint(slot);
    w.put_string(id);
  }
  w.put_count(m.metadata.size());
  for (const auto& [slot, json] : m.metadata) {
    w.put_varint(slot);
    // Written as bytes so that it pairs with get_byte_string on decode; writing it as a string
    // would not read back.
    w.put_bytes({reinterpret_cast<const std::byte*>(json.data()), json.size()});
  }
  put_optional_bytes(w, m.metadata_index);
  w.put_count(m.config.size());
  for (const auto& [key, value] : m.config) {
    w.put_string(key);
    w.put_varint(value);
  }
  put_optional_bytes(w, m.multivec_offsets);
  put_optional_bytes(w, m.sparse_index_bytes);
  put_optional_bytes(w, m.edge_store_bytes);
  return w.take();
}

Result<VellManifest> decode_manifest(std::span<const std::byte> bytes) {
  CodecReader r(bytes);
  VellManifest m;
  VELLOX_ASSIGN_OR_RETURN(m.nodes, get_nodes(r));
  VELLOX_ASSIGN_OR_RETURN(const bool has_prev, r.get_option_tag());
  if (has_prev) {
    VELLOX_ASSIGN_OR_RETURN(m.prev_manifest, r.get_u64());
  }
  VELLOX_ASSIGN_OR_RETURN(m.max_node_id, r.get_u32());
  VELLOX_ASSIGN_OR_RETURN(m.deleted, r.get_bitmap());
  VELLOX_ASSIGN_OR_RETURN(m.id_to_index, (get_map<std::string, uint32_t>(r, get_string, get_u32)));
  // The two id maps are decoded independently; nothing here checks that they mirror each other.
  VELLOX_ASSIGN_OR_RETURN(m.index_to_id, (get_map<uint32_t, std::string>(r, get_u32, get_string)));
  VELLOX_ASSIGN_OR_RETURN(m.metadata,
                          (get_map<uint32_t, std::string>(r, get_u32, get_byte_string)));
  VELLOX_ASSIGN_OR_RETURN(m.metadata_index, get_optional_bytes(r));
  VELLOX_ASSIGN_OR_RETURN(m.config, (get_map<std::string, uint64_t>(r, get_string, get_u64)));
  VELLOX_ASSIGN_OR_RETURN(m.multivec_offsets, get_optional_bytes(r));
  VELLOX_ASSIGN_OR_RETURN(m.sparse_index_bytes, get_optional_bytes(r));
  VELLOX_ASSIGN_OR_RETURN(m.edge_store_bytes, get_optional_bytes(r));
  return m;
}

}  // namespace vellox
