// Writing and mapping segment files (the format is in segment_file.h).
#include "vellox/segments/segment_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "vellox/common/byte_writer.h"
#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"
#include "vellox/common/crc32.h"
#include "vellox/common/worker_pool.h"
#include "vellox/hnsw/hnsw_error.h"
#include "vellox/segments/segment.h"

namespace vellox {
namespace {

using hnsw::NodeStorage;
namespace graph_error = hnsw::graph_error;

// Size of the zeroed retired-quantizer block that serialize_auxiliary writes.
// deserialize_auxiliary reads it back as an empty block: a flag byte, a zero presence byte, an
// eight-byte zero count, another flag byte, another zero presence byte and three eight-byte zero
// counts. That is 1 + 1 + 8 + 1 + 1 + 8 + 8 + 8 = 36.
constexpr size_t kRetiredQuantizerBytes = 36;
// The mode byte opens the auxiliary block. Only the float and SQ8 values are ever written. On
// load, the alias value counts as float, and the PQ value is refused with its own message.
constexpr uint8_t kModeFloat = 0;
constexpr uint8_t kModeSq8 = 1;
constexpr uint8_t kModePq = 2;
constexpr uint8_t kModeFloatAlias = 3;

// Stored bytes that fail a check: a storage error of kind Corruption.
std::unexpected<Error> damaged(const Error& error) {
  return fail(graph_error::storage_corruption(error.message()));
}
template <typename... Args>
std::unexpected<Error> damaged(fmt::format_string<Args...> format, Args&&... args) {
  return fail(graph_error::storage_corruption(fmt::format(format, std::forward<Args>(args)...)));
}
// File-system failures become graph I/O errors that keep the original message, unlike damaged(),
// which marks stored bytes as corrupt.
std::unexpected<Error> io_failure(const Error& error) {
  return fail(graph_error::io(error.message()));
}

// Lays out the block field by field in the exact order deserialize_auxiliary reads it. A field
// added, removed or reordered here must change there too, including the skip of the retired block.
std::vector<std::byte> serialize_auxiliary(const NodeStorage& storage) {
  ByteWriter out;
  out.put<uint8_t>(storage.is_sq8() ? kModeSq8 : kModeFloat);
  out.put<uint8_t>(storage.is_sq8_trained() ? 1 : 0);
  const auto& params = storage.sq8_params();
  out.put<uint8_t>(params ? 1 : 0);
  if (params) {
    out.put<float>(params->scale);
    out.put<float>(params->offset);
  }
  // Only the first len norms are stored, so a norms buffer longer than the node count writes no
  // extra entries. Storage without norms writes a count of 0, which loads as absent norms.
  const auto norms = storage.norms().first(std::min(storage.norms().size(), storage.len()));
  out.put<uint64_t>(norms.size());
  for (const float norm : norms) out.put<float>(norm);
  out.put<uint64_t>(storage.sq8_sums().size());
  for (const int32_t sum : storage.sq8_sums()) out.put<int32_t>(sum);
  // Zeros that parse as an empty retired block; see kRetiredQuantizerBytes for how 36 bytes are
  // consumed.
  out.put_zeros(kRetiredQuantizerBytes);
  // In ascending node order, so that equal graphs give equal files.
  std::vector<uint32_t> upper_nodes;
  upper_nodes.reserve(storage.upper_neighbors().size());
  for (const auto& [node, lists] : storage.upper_neighbors()) upper_nodes.push_back(node);
  // The map's own iteration order is not used. Sorting makes equal graphs give byte-identical
  // blocks and therefore equal checksums.
  std::sort(upper_nodes.begin(), upper_nodes.end());
  out.put<uint64_t>(upper_nodes.size());
  for (const uint32_t node : upper_nodes) {
    const auto& lists = storage.upper_neighbors().at(node);
    out.put<uint32_t>(node);
    // The level count is narrowed to one byte and each list length to two. The loader bounds
    // levels by max_level and each list by M.
    out.put<uint8_t>(static_cast<uint8_t>(lists.size()));
    for (const auto& list : lists) {
      out.put<uint16_t>(static_cast<uint16_t>(list.size()));
      for (const uint32_t id : list) out.put<uint32_t>(id);
    }
  }
  return out.take();
}

// What the auxiliary block holds; the node block's records are checked
// against it.
struct Auxiliary {
  // quantized is set only for the SQ8 mode byte. trained is true for any nonzero byte, not only 1.
  bool quantized = false;
  bool trained = false;
  std::optional<hnsw::ScalarParams> params;
  std::optional<std::vector<float>> norms;  // absent when the block stores none
  std::vector<int32_t> sums;
  // Upper-level lists keyed by node id. Every id has already been checked against len by the time
  // a reader fills this.
  NodeStorage::UpperMap upper;
};

// Skips `count` elements of `width` bytes after checking the count.
Status skip_counted(ByteReader& reader, size_t width, const char* what) {
  // The cap is checked before count * width is formed, which keeps that product bounded. The read
  // then fails if fewer bytes remain than it names.
  VELLOX_ASSIGN_OR_RETURN(const uint64_t count, reader.get<uint64_t>());
  if (count > kAuxiliarySafetyCap) {
    return make_error(ErrorKind::Corruption, "{} length {} exceeds safety cap", what, count);
  }
  VELLOX_TRY(reader.get_bytes(count * width));
  return ok();
}

// An optional run is a presence byte, then, only when that byte is nonzero, a uint64 length and
// that many bytes. A zero byte consumes one byte only. The length has no cap of its own: the read
// refuses one past the remaining bytes.
Status skip_optional_bytes(ByteReader& reader) {
  VELLOX_ASSIGN_OR_RETURN(const uint8_t present, reader.get<uint8_t>());
  if (present == 0) return ok();
  VELLOX_ASSIGN_OR_RETURN(const uint64_t count, reader.get<uint64_t>());
  VELLOX_TRY(reader.get_bytes(count));
  return ok();
}

// Refuses a list longer than m or holding an id outside 0..len-1. For example, with len 10 an id
// of 10 fails, and with m 16 a 17th neighbour fails.
Status check_upper_list(std::span<const uint32_t> list, uint32_t node, size_t len, size_t m) {
  if (list.size() > m) {
    return make_error(ErrorKind::Corruption,
                      "Invalid segment: node {} has {} upper-level neighbours (max {})", node,
                      list.size(), m);
  }
  for (const uint32_t id : list) {
    if (id >= len) {
      return make_error(ErrorKind::Corruption, "Invalid segment: node {} links to node {} of {}",
                        node, id, len);
    }
  }
  return ok();
}

// Reads the block; node ids, list lengths and counts are checked against
// the header's `len`, `m` and `max_level`, so the graph never follows a
// stored id out of its storage.
Result<Auxiliary> deserialize_auxiliary(std::span<const std::byte> bytes, size_t len, size_t m,
                                        size_t max_level) {
  ByteReader reader(bytes, ShortInput::kNeedBytes);
  Auxiliary aux;
  VELLOX_ASSIGN_OR_RETURN(const uint8_t mode, reader.get<uint8_t>());
  // PQ is told apart from an unknown byte so that the error says the mode is unsupported rather
  // than invalid.
  if (mode == kModePq) {
    return make_error(ErrorKind::Corruption, "PQ storage mode is no longer supported");
  }
  if (mode != kModeFloat && mode != kModeSq8 && mode != kModeFloatAlias) {
    return make_error(ErrorKind::Corruption, "Invalid storage mode: {}", mode);
  }
  aux.quantized = mode == kModeSq8;
  VELLOX_ASSIGN_OR_RETURN(const uint8_t trained, reader.get<uint8_t>());
  aux.trained = trained != 0;
  VELLOX_ASSIGN_OR_RETURN(const uint8_t has_params, reader.get<uint8_t>());
  if (has_params != 0) {
    hnsw::ScalarParams params;
    VELLOX_ASSIGN_OR_RETURN(params.scale, reader.get<float>());
    VELLOX_ASSIGN_OR_RETURN(params.offset, reader.get<float>());
    aux.params = params;
  }
  VELLOX_ASSIGN_OR_RETURN(const uint64_t norm_count, reader.get<uint64_t>());
  if (norm_count > kAuxiliarySafetyCap) {
    return make_error(ErrorKind::Corruption, "Norms length {} exceeds safety cap", norm_count);
  }
  VELLOX_ASSIGN_OR_RETURN(auto norms, reader.get_array<float>(norm_count));
  // A zero count leaves norms absent rather than empty, matching what serialize_auxiliary writes
  // for storage without norms.
  if (norm_count > 0) aux.norms = std::move(norms);
  VELLOX_ASSIGN_OR_RETURN(const uint64_t sum_count, reader.get<uint64_t>());
  if (sum_count > kAuxiliarySafetyCap) {
    return make_error(ErrorKind::Corruption, "SQ8 sums length {} exceeds safety cap", sum_count);
  }
  // Sums get the same cap as norms. Their count may differ from len; load_mmap checks that a
  // trained quantized graph has at least len of them.
  VELLOX_ASSIGN_OR_RETURN(aux.sums, reader.get_array<int32_t>(sum_count));

  // The retired quantizer block: parsed for its shape, then dropped.
  VELLOX_TRY(reader.get<uint8_t>());
  VELLOX_TRY(skip_optional_bytes(reader));
  VELLOX_TRY(skip_counted(reader, 1, "Retired quantizer"));
  VELLOX_TRY(reader.get<uint8_t>());
  VELLOX_TRY(skip_optional_bytes(reader));
  // Each skip consumes exactly the zeros serialize_auxiliary writes when its count is 0. A nonzero
  // count is skipped by its element width: 8 for codes, 4 for metadata and originals.
  VELLOX_TRY(skip_counted(reader, sizeof(uint64_t), "RaBitQ codes"));
  VELLOX_TRY(skip_counted(reader, sizeof(float), "RaBitQ metadata"));
  VELLOX_TRY(skip_counted(reader, sizeof(float), "RaBitQ originals"));

  // Each entry is a node id, a level count and that many lists. Each list is a two-byte length
  // followed by that many four-byte ids.
  VELLOX_ASSIGN_OR_RETURN(const uint64_t entries, reader.get<uint64_t>());
  for (uint64_t e = 0; e < entries; ++e) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t node, reader.get<uint32_t>());
    VELLOX_ASSIGN_OR_RETURN(const uint8_t levels, reader.get<uint8_t>());
    // A node must lie in 0..len-1, and its level count must be below max(max_level, 1). With
    // max_level 4 a node may store 0 to 3 lists; with max_level 0 only 0. When len is 0 every
    // entry fails, so an empty segment keeps no upper lists.
    if (node >= len || levels >= std::max<size_t>(max_level, 1)) {
      return make_error(ErrorKind::Corruption,
                        "Invalid segment: upper levels {} of node {} (nodes: {}, max_level: {})",
                        levels, node, len, max_level);
    }
    NodeStorage::UpperLists lists(levels);
    for (auto& list : lists) {
      VELLOX_ASSIGN_OR_RETURN(const uint16_t count, reader.get<uint16_t>());
      VELLOX_ASSIGN_OR_RETURN(auto ids, reader.get_array<uint32_t>(count));
      list.assign(ids.begin(), ids.end());
      VELLOX_TRY(check_upper_list(list, node, len, m));
    }
    // If a node is listed twice, the lists of its last entry win.
    aux.upper[node] = std::move(lists);
  }
  return aux;
}

// Extends `crc` over the node block, which can be hundreds of megabytes:
// pieces are checksummed on the worker pool and then combined.
uint32_t checksum_records(uint32_t crc, std::span<const std::byte> records) {
  // Pieces are 1 MiB each. A 2.5 MiB block makes 3 pieces of 1, 1 and 0.5 MiB. Fewer than two
  // pieces, an empty block included, take one sequential pass instead.
  constexpr size_t kPiece = size_t{1} << 20;
  const size_t pieces = (records.size() + kPiece - 1) / kPiece;
  if (pieces < 2) return crc32_extend(crc, records);
  const auto piece = [&](size_t i) {
    return records.subspan(i * kPiece, std::min(kPiece, records.size() - i * kPiece));
  };
  std::vector<uint32_t> piece_crcs(pieces);
  worker_arena().execute([&] {
    // Each piece's checksum is computed on its own, from a fresh start, so the pieces have no
    // order among themselves here.
    tbb::parallel_for(size_t{0}, pieces, [&](size_t i) { piece_crcs[i] = crc32(piece(i)); });
  });
  // Pieces are folded in strictly ascending order, each with its own length. save and load_mmap
  // both go through this function, so the two sides compute the value the same way.
  for (size_t i = 0; i < pieces; ++i) crc = crc32_combine(crc, piece_crcs[i], piece(i).size());
  return crc;
}

Result<std::unique_ptr<MappedRegion>> map_records(File& file, uint64_t offset, uint64_t length) {
  static constexpr MapAdvice kAdvice[] = {MapAdvice::kRandom, MapAdvice::kWillNeed};
  auto region = file.map_range(offset, length, kAdvice);
  // A mapping that cannot be made is an I/O failure, not a sign of a damaged file.
  if (!region) return io_failure(region.error());
  return std::move(*region);
}

// Level-0 lists of mapped records: every stored id must name a node of the
// segment. Reads each record's list once (the load reads each record's slot
// word anyway).
Status check_records(const NodeStorage& storage) {
  const size_t len = storage.len();
  // Walks every node's level-0 list. The first id at or past len stops the load; for example, node
  // 3 linking to node 7 in a 7-node segment fails.
  for (uint32_t node = 0; node < len; ++node) {
    for (const uint32_t id : storage.neighbors(node)) {
      if (id >= len) {
        return make_error(ErrorKind::Corruption, "Invalid segment: node {} links to node {} of {}",
                          node, id, len);
      }
    }
  }
  return ok();
}

Status check_layout(const SegmentHeader& h, bool quantized) {
  // Both offsets must fall inside a record. A node_size of 0 skips these two tests; it is judged
  // below against the computed layout only when there are nodes.
  if (h.node_size != 0 && h.neighbors_offset >= h.node_size) {
    return damaged("Invalid segment: neighbors_offset {} >= node_size {}", h.neighbors_offset,
                   h.node_size);
  }
  if (h.node_size != 0 && h.vector_offset >= h.node_size) {
    return damaged("Invalid segment: vector_offset {} >= node_size {}", h.vector_offset,
                   h.node_size);
  }
  if (auto valid = h.params.validate(); !valid) {
    return damaged("Invalid segment parameters: {}", valid.error());
  }
  // The stored layout must equal the one computed from dimensions, M and the quantized flag. That
  // is why the caller needs the auxiliary block decoded first. node_size is compared only when len
  // > 0.
  const auto expected = hnsw::compute_node_layout(h.dimensions, h.params.m, quantized);
  if (!expected || expected->max_neighbors != h.max_neighbors ||
      expected->neighbors_offset != h.neighbors_offset ||
      expected->vector_offset != h.vector_offset ||
      expected->metadata_offset != h.metadata_offset ||
      (h.len > 0 && expected->node_size != h.node_size)) {
    return damaged("Invalid segment: node layout does not match dimensions {} and M {}",
                   h.dimensions, h.params.m);
  }
  // An entry point must exist exactly when there are nodes, and must name one of them. Len 0 with
  // an entry, len 5 without one, and len 5 with entry 5 are all refused.
  if (h.entry_point.has_value() != (h.len > 0) || (h.entry_point && *h.entry_point >= h.len)) {
    return damaged("Invalid segment: entry point {} for {} nodes",
                   h.entry_point ? static_cast<int64_t>(*h.entry_point) : -1, h.len);
  }
  return ok();
}

}  // namespace

std::vector<std::byte> encode_segment_metric(Metric metric) {
  CodecWriter writer;
  writer.put_enum_index(static_cast<uint32_t>(metric));
  return writer.take();
}

// The field order m, ef_construction, ml, seed, max_level must match decode_segment_params
// exactly.
std::vector<std::byte> encode_segment_params(const hnsw::HNSWParams& params) {
  CodecWriter writer;
  writer.put_varint(params.m);
  writer.put_varint(params.ef_construction);
  writer.put_f32(params.ml);
  writer.put_varint(params.seed);
  writer.put_u8(params.max_level);
  return writer.take();
}

Result<Metric> decode_segment_metric(std::span<const std::byte> bytes) {
  CodecReader reader(bytes);
  auto index = reader.get_enum_index(3);
  // Codec failures become serialization errors. parse_header passes these on unwrapped instead of
  // calling them corruption.
  if (!index) return fail(graph_error::serialization(index.error().message()));
  return static_cast<Metric>(*index);
}

Result<hnsw::HNSWParams> decode_segment_params(std::span<const std::byte> bytes) {
  CodecReader reader(bytes);
  hnsw::HNSWParams params;
  // The lambda lets the first failing field return early and still be converted to a serialization
  // error in one place.
  auto decoded = [&]() -> Status {
    VELLOX_ASSIGN_OR_RETURN(params.m, reader.get_u64());
    VELLOX_ASSIGN_OR_RETURN(params.ef_construction, reader.get_u64());
    VELLOX_ASSIGN_OR_RETURN(params.ml, reader.get_f32());
    VELLOX_ASSIGN_OR_RETURN(params.seed, reader.get_u64());
    VELLOX_ASSIGN_OR_RETURN(params.max_level, reader.get_u8());
    return ok();
  }();
  if (!decoded) return fail(graph_error::serialization(decoded.error().message()));
  return params;
}

// Reads the header in the order save writes it: magic, version, id, optional entry point,
// length-prefixed metric and params, seven uint32 layout fields, then padding. data_offset ends up
// where the node records begin.
Result<SegmentHeader> parse_header(ByteReader& reader) {
  SegmentHeader h;
  auto parsed = [&]() -> Status {
    VELLOX_ASSIGN_OR_RETURN(const auto magic, reader.get_bytes(8));
    if (std::memcmp(magic.data(), kSegmentMagic, 8) != 0) {
      std::vector<unsigned> values;
      for (const std::byte b : magic) values.push_back(static_cast<unsigned>(b));
      // The message lists the bytes actually read, as decimal values.
      return make_error(ErrorKind::Corruption, "Invalid segment magic: [{}]",
                        fmt::join(values, ", "));
    }
    VELLOX_ASSIGN_OR_RETURN(h.version, reader.get<uint32_t>());
    if (h.version != kSegmentVersion) {
      // Version-1 files carry no checksum: they are refused, and rebuilt.
      return make_error(ErrorKind::Corruption, "Unsupported segment version: {} (expected {})",
                        h.version, kSegmentVersion);
    }
    VELLOX_ASSIGN_OR_RETURN(h.id, reader.get<uint64_t>());
    VELLOX_ASSIGN_OR_RETURN(const uint8_t has_entry, reader.get<uint8_t>());
    // Only a byte of exactly 1 is followed by an entry point; any other value means none and
    // consumes nothing more.
    if (has_entry == 1) {
      VELLOX_ASSIGN_OR_RETURN(const uint32_t entry, reader.get<uint32_t>());
      h.entry_point = entry;
    }
    VELLOX_ASSIGN_OR_RETURN(const uint32_t metric_len, reader.get<uint32_t>());
    // Each length is capped before its bytes are requested, so a damaged length cannot ask for a
    // huge read.
    if (metric_len > kMaxSegmentFieldBytes) {
      return make_error(ErrorKind::Corruption,
                        "Distance function data too large: {} bytes (max {})", metric_len,
                        kMaxSegmentFieldBytes);
    }
    VELLOX_ASSIGN_OR_RETURN(const auto metric_bytes, reader.get_bytes(metric_len));
    VELLOX_ASSIGN_OR_RETURN(h.distance_fn, decode_segment_metric(metric_bytes));
    VELLOX_ASSIGN_OR_RETURN(const uint32_t params_len, reader.get<uint32_t>());
    if (params_len > kMaxSegmentFieldBytes) {
      return make_error(ErrorKind::Corruption, "Params data too large: {} bytes (max {})",
                        params_len, kMaxSegmentFieldBytes);
    }
    VELLOX_ASSIGN_OR_RETURN(const auto params_bytes, reader.get_bytes(params_len));
    VELLOX_ASSIGN_OR_RETURN(h.params, decode_segment_params(params_bytes));
    // These seven fields come in the order save writes them. len and node_size later size the
    // mapped record block.
    for (uint32_t* field : {&h.len, &h.node_size, &h.neighbors_offset, &h.vector_offset,
                            &h.metadata_offset, &h.dimensions, &h.max_neighbors}) {
      VELLOX_ASSIGN_OR_RETURN(*field, reader.get<uint32_t>());
    }
    // Rounds the position up to the next multiple of kSegmentDataAlignment. With an alignment of
    // 64, a header ending at 70 skips 58 bytes and data_offset becomes 128. An already aligned
    // position skips nothing.
    const size_t padded = (reader.position() + kSegmentDataAlignment - 1) / kSegmentDataAlignment *
                          kSegmentDataAlignment;
    VELLOX_TRY(reader.get_bytes(padded - reader.position()));
    h.data_offset = reader.position();
    return ok();
  }();
  if (!parsed) {
    // Decoding errors already carry their kind's prefix.
    if (parsed.error().message().starts_with("Serialization error")) return fail(parsed.error());
    return damaged(parsed.error());
  }
  return h;
}

// Builds the header and tail in memory but writes the node records straight from the storage's
// bytes. The layout is header, records at data_offset, then the tail.
Status FrozenSegment::save(FileSystem& fs, const std::string& path) const {
  const NodeStorage& storage = index.storage();
  const hnsw::NodeLayout& layout = storage.layout();
  ByteWriter header;
  header.put_bytes(std::as_bytes(std::span(kSegmentMagic)));
  header.put<uint32_t>(kSegmentVersion);
  header.put<uint64_t>(id);
  const auto entry = index.entry_point();
  header.put<uint8_t>(entry ? 1 : 0);
  if (entry) header.put<uint32_t>(*entry);
  const auto metric = encode_segment_metric(index.distance_function());
  header.put<uint32_t>(static_cast<uint32_t>(metric.size()));
  header.put_bytes(metric);
  const auto params = encode_segment_params(index.params());
  header.put<uint32_t>(static_cast<uint32_t>(params.size()));
  header.put_bytes(params);
  for (const size_t value :
       {storage.len(), layout.node_size, layout.neighbors_offset, layout.vector_offset,
        layout.metadata_offset, layout.dimensions, layout.max_neighbors}) {
    // Narrowed to uint32, the width parse_header reads back.
    header.put<uint32_t>(static_cast<uint32_t>(value));
  }
  // The padding is part of the header bytes, so the checksum covers it too.
  header.pad_to(kSegmentDataAlignment);
  const uint64_t data_offset = header.bytes().size();
  const auto records = storage.as_bytes();
  ByteWriter tail;
  const auto aux = serialize_auxiliary(storage);
  tail.put<uint64_t>(aux.size());
  tail.put_bytes(aux);
  // The checksum runs over the padded header, the records, the auxiliary length and the auxiliary
  // block, in that order, but not the trailer. load_mmap recomputes it over the same spans.
  uint32_t checksum = crc32(header.bytes());
  checksum = checksum_records(checksum, records);
  checksum = crc32_extend(checksum, tail.bytes());
  // The trailer is the checksum magic followed by the CRC. Its presence is what load_mmap uses to
  // tell these files from unchecksummed ones.
  tail.put_bytes(std::as_bytes(std::span(kSegmentChecksumMagic)));
  tail.put<uint32_t>(checksum);

  // A lost rename leaves the manifest naming a missing file: the load fails
  // and the index is rebuilt, so the directory sync is best effort.
  Status replaced = replace_file(
      fs, path,
      [&](File& file) -> Status {
        VELLOX_TRY(file.write_at(0, header.bytes()));
        // Writes use explicit offsets, so the three spans land exactly where the header's
        // data_offset says, whatever order they complete in.
        VELLOX_TRY(file.write_at(data_offset, records));
        return file.write_at(data_offset + records.size(), tail.bytes());
      },
      DirSync::kBestEffort);
  // Only the error text is kept, re-kinded as an I/O failure.
  if (!replaced) return io_failure(Error(ErrorKind::Io, replaced.error().text()));
  return ok();
}

Result<FrozenSegment> FrozenSegment::load_mmap(FileSystem& fs, const std::string& path) {
  auto opened = fs.open(path, OpenMode::kReadOnly);
  if (!opened) return io_failure(opened.error());
  File& file = **opened;
  auto file_size = file.size();
  if (!file_size) return io_failure(file_size.error());
  // The header must fit in the first kMaxSegmentHeaderBytes. A smaller file is read whole, and a
  // header cut short fails in parse_header.
  std::vector<std::byte> prefix(
      static_cast<size_t>(std::min<uint64_t>(*file_size, kMaxSegmentHeaderBytes)));
  if (auto read = file.read_exact_at(0, prefix); !read) return io_failure(read.error());
  ByteReader header_reader(prefix, ShortInput::kNeedBytes);
  VELLOX_ASSIGN_OR_RETURN(const SegmentHeader h, parse_header(header_reader));

  // Both factors are uint32, so the product cannot overflow 64 bits.
  const uint64_t data_size = uint64_t{h.len} * h.node_size;
  // Passing this check guarantees the file reaches `at`, so `have` below cannot wrap.
  if (*file_size < h.data_offset + data_size) {
    return damaged("File too small: {} bytes, need {} bytes (data_offset={}, data_size={})",
                   *file_size, h.data_offset + data_size, h.data_offset, data_size);
  }
  // This check keeps the mapping length within a signed 64-bit size.
  if (data_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(graph_error::io("memory map length overflows isize"));
  }

  // The auxiliary block and the trailer behind it.
  const uint64_t at = h.data_offset + data_size;
  std::array<std::byte, 8> length_bytes{};
  const uint64_t have = *file_size - at;
  if (have < length_bytes.size()) {
    return damaged("Data too short: need {} bytes at position {}, have {}", length_bytes.size(), at,
                   *file_size);
  }
  if (auto read = file.read_exact_at(at, length_bytes); !read) return io_failure(read.error());
  const uint64_t aux_len = load_le<uint64_t>(length_bytes);
  if (aux_len > kMaxAuxiliaryBytes) {
    return damaged("Auxiliary data too large: {} bytes (max {})", aux_len, kMaxAuxiliaryBytes);
  }
  // The comparison is against what follows the length field, so at + 8 + aux_len stays within the
  // file without an overflowing sum.
  if (aux_len > have - length_bytes.size()) {
    return damaged("Data too short: need {} bytes at position {}, have {}", aux_len, at + 8,
                   *file_size);
  }
  const uint64_t trailer_at = at + length_bytes.size() + aux_len;
  // A file ending right after the auxiliary block has no trailer at all. Any size other than
  // exactly one trailer past it, shorter or longer, is refused below.
  if (*file_size == trailer_at) {
    return damaged("Segment file has no checksum (written by an earlier version)");
  }
  if (*file_size != trailer_at + kSegmentTrailerBytes) {
    return damaged("Invalid segment: {} bytes, but its checksum trailer ends at {}", *file_size,
                   trailer_at + kSegmentTrailerBytes);
  }
  // The auxiliary block and the trailer arrive in one read. The trailer is the last
  // kSegmentTrailerBytes of it.
  std::vector<std::byte> block(static_cast<size_t>(aux_len) + kSegmentTrailerBytes);
  if (auto read = file.read_exact_at(at + length_bytes.size(), block); !read) {
    return io_failure(read.error());
  }
  const auto trailer = std::span(block).last(kSegmentTrailerBytes);
  if (std::memcmp(trailer.data(), kSegmentChecksumMagic, sizeof kSegmentChecksumMagic) != 0) {
    return damaged("Invalid segment: checksum trailer magic is missing");
  }
  const uint32_t stored_checksum = load_le_at<uint32_t>(trailer, sizeof kSegmentChecksumMagic);
  std::shared_ptr<const MappedRegion> mapping;
  // An empty segment maps nothing, and its checksum then covers no records.
  if (data_size > 0) {
    VELLOX_ASSIGN_OR_RETURN(mapping, map_records(file, h.data_offset, data_size));
  }
  // Every byte is verified before any is believed; this reads the whole
  // node block once, which also brings it into memory for the searches.
  uint32_t checksum = crc32(std::span(prefix).first(static_cast<size_t>(h.data_offset)));
  if (mapping) checksum = checksum_records(checksum, mapping->bytes());
  checksum = crc32_extend(checksum, length_bytes);
  checksum = crc32_extend(checksum, std::span(block).first(static_cast<size_t>(aux_len)));
  // No field of the auxiliary block has been interpreted yet. A mismatch stops the load before any
  // stored count or id is believed.
  if (checksum != stored_checksum) {
    return damaged("Invalid segment: checksum mismatch");
  }

  Auxiliary aux;
  // An empty block keeps the defaults: float, untrained, with no norms, sums or upper lists.
  if (aux_len > 0) {
    auto decoded = deserialize_auxiliary(std::span(block).first(static_cast<size_t>(aux_len)),
                                         h.len, h.params.m, h.params.max_level);
    if (!decoded) {
      return damaged("Failed to deserialize auxiliary data: {}", decoded.error().message());
    }
    aux = std::move(*decoded);
  }
  VELLOX_TRY(check_layout(h, aux.quantized));
  if (aux.quantized && !aux.trained && h.len > 0) {
    // Untrained quantized records hold no vector (they waited in a training
    // buffer, which files never store): nothing could be searched.
    return damaged("Invalid segment: {} quantized nodes without quantization parameters", h.len);
  }

  // A trained quantized graph with nodes needs its scale and offset, and at least one code sum per
  // node. For example, 5 sums for 6 nodes fail.
  if (aux.quantized && aux.trained && h.len > 0 &&
      (!aux.params.has_value() || aux.sums.size() < h.len)) {
    return damaged(
        "Invalid segment: quantized nodes lack their parameters or code sums ({} sums, {} nodes)",
        aux.sums.size(), h.len);
  }

  std::optional<NodeStorage> storage;
  // With no records, a fresh empty storage takes their place.
  if (data_size == 0) {
    storage.emplace(NodeStorage::create(h.dimensions, h.params.m));
  } else {
    const auto layout = hnsw::compute_node_layout(h.dimensions, h.params.m, aux.quantized);
    // from_mapped receives the shared mapping together with its bytes; the unique_ptr from
    // map_records became that shared_ptr on assignment.
    auto mapped =
        NodeStorage::from_mapped(mapping->bytes(), h.len, *layout, mapping, std::move(aux.norms));
    if (!mapped) return damaged(mapped.error());
    storage.emplace(std::move(*mapped));
    // Level-0 ids are checked before the upper lists are restored and before any search could
    // follow them.
    if (auto checked = check_records(*storage); !checked) return damaged(checked.error());
    storage->restore_upper_neighbors(std::move(aux.upper));
  }
  // The stored params carry no dimension count; the header supplies it.
  if (aux.params) aux.params->dimensions = h.dimensions;
  // A float graph has nothing to decode, whatever its trained byte says.
  storage->restore_quantization(aux.quantized && aux.trained, aux.params, std::move(aux.sums));
  // The seed passed is the one stored with the params.
  auto graph = hnsw::HNSWIndex::from_parts(std::move(*storage), h.entry_point, h.params,
                                           h.params.seed, h.distance_fn);
  // Keep preserves the file's node ids. With no slots given, create writes no slot words: it reads
  // each node's slot from its record and derives consecutive_from from those slots.
  return FrozenSegment::create(std::move(graph), {}, h.id, FrozenSegment::NodeOrder::Keep);
}

}  // namespace vellox
