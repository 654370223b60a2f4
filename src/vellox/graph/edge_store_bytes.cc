// The edge store's bytes: the outgoing records only (the incoming lists are
// rebuilt on load), in the compact encoding:
//   edge count n                     varint
//   n times: from id, to id, type    strings (varint length, UTF-8)
//            weight                  f32, little-endian
//            metadata tag            u8: 0 none, 1 present
//            metadata (tag 1)        bytes (varint length, compact JSON text)
// There is no header or checksum: the container that holds the bytes
// checks them.
#include <string>

#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"
#include "vellox/graph/edge_metadata.h"
#include "vellox/graph/edge_store.h"

namespace vellox {

Result<std::vector<std::byte>> EdgeStore::to_bytes() const {
  CodecWriter writer;
  writer.put_count(edge_count_);
  for (size_t node = 0; node < nodes_.size(); ++node) {
    for (const OutRecord& record : nodes_[node].out) {
      writer.put_string(names_[node]);
      writer.put_string(names_[record.peer]);
      writer.put_string(type_names_[record.type]);
      writer.put_f32(record.weight);
      writer.put_option_tag(record.metadata != nullptr);
      if (record.metadata) {
        VELLOX_ASSIGN_OR_RETURN(const std::string text, edge_metadata_text(*record.metadata));
        writer.put_bytes(std::as_bytes(std::span(text)));
      }
    }
  }
  return writer.take();
}

Result<EdgeStore> EdgeStore::from_bytes(std::span<const std::byte> bytes) {
  CodecReader reader(bytes);
  EdgeStore store;
  VELLOX_ASSIGN_OR_RETURN(const uint64_t count, reader.get_count());
  // Each edge takes at least 8 bytes, so a damaged count is refused before
  // anything is read for it.
  if (count > reader.remaining() / 8) {
    return codec_malformed(
        fmt::format("{} edges cannot fit in the {} bytes left", count, reader.remaining()));
  }
  for (uint64_t i = 0; i < count; ++i) {
    Edge edge;
    VELLOX_ASSIGN_OR_RETURN(edge.from_id, reader.get_string());
    VELLOX_ASSIGN_OR_RETURN(edge.to_id, reader.get_string());
    VELLOX_ASSIGN_OR_RETURN(edge.edge_type, reader.get_string());
    VELLOX_ASSIGN_OR_RETURN(edge.weight, reader.get_f32());
    VELLOX_ASSIGN_OR_RETURN(const bool has_metadata, reader.get_option_tag());
    if (has_metadata) {
      VELLOX_ASSIGN_OR_RETURN(const std::span<const std::byte> text, reader.get_bytes());
      edge.metadata = parse_edge_metadata(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    }
    store.add_edge(std::move(edge));
  }
  if (reader.remaining() != 0) {
    return codec_malformed(fmt::format("{} bytes follow the last edge", reader.remaining()));
  }
  return store;
}

}  // namespace vellox
