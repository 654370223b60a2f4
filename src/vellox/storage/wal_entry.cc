/*
 * Builds the log's entries and reads their payloads back. Each factory checks the caller's sizes
 * against the log limits, failing with InvalidArgument, writes a payload of length-prefixed fields
 * with ByteWriter, and hands it to make_entry, which stores the payload's CRC-32. encode then adds
 * the header that carries the type, flags, timestamp, payload length and that CRC, guarded by a
 * 16-bit check of its own. The parse_wal_* functions read a payload back in the same field order,
 * applying the same limits and UTF-8 rule to the stored values and reporting any violation as
 * Corruption, so the writer and the reader of each entry type must change together.
 */
#include "vellox/storage/wal_entry.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "vellox/common/byte_reader.h"
#include "vellox/common/byte_writer.h"
#include "vellox/common/crc32.h"
#include "vellox/common/utf8.h"

namespace vellox {
namespace {

constexpr const char* kIdTooLong = "ID length {} exceeds maximum {}";
constexpr const char* kVectorTooLong = "Vector dimension {} exceeds maximum {}";
constexpr const char* kMetadataTooLong = "Metadata length {} exceeds maximum {}";
constexpr const char* kEdgeMetadataTooLong = "Edge metadata length {} exceeds maximum {}";
constexpr const char* kTextTooLong = "Text length {} exceeds maximum {}";
constexpr const char* kSparseTooLong =
    "Sparse vector of {} non-zeros does not fit a log entry of at most {} bytes";
constexpr const char* kBadSparse = "logged sparse vector is not sorted and finite";
constexpr const char* kTooManyTokens = "Token count {} exceeds maximum {}";
constexpr const char* kBadUtf8 = "stream did not contain valid UTF-8";

Error limit_error(ErrorKind kind, const char* format, uint64_t value, uint64_t limit) {
  // The formats are plain pointers rather than literals, so fmt::runtime is needed; each one takes
  // the offending value first and the limit second.
  return Error(kind, fmt::format(fmt::runtime(format), value, limit));
}

std::unexpected<Error> over_limit(ErrorKind kind, const char* format, uint64_t value,
                                  uint64_t limit) {
  return fail(limit_error(kind, format, value, limit));
}

void put_text(ByteWriter& w, std::string_view text) {
  // Every text field is a u32 byte length followed by the bytes; the readers below expect exactly
  // this shape.
  w.put_u32(static_cast<uint32_t>(text.size()));
  w.put_text(text);
}

ByteReader payload_reader(std::span<const std::byte> data) {
  return ByteReader(data, ShortInput::kFillWholeBuffer);
}

// A stored u32 count or length, refused above `limit` with `too_long`.
Result<uint32_t> read_length(ByteReader& r, uint64_t limit, const char* too_long) {
  // The stored value is refused when it exceeds `limit`, and the error names both numbers, for
  // example "ID length 9000 exceeds maximum" with the limit after it.
  return r.get_u32_at_most(
      limit, [&](uint64_t n) { return limit_error(ErrorKind::Corruption, too_long, n, limit); });
}

Result<std::string> read_id(ByteReader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_length(r, kMaxWalIdLength, kIdTooLong));
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  std::string id(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Ids must be valid UTF-8 when read back, while metadata read by read_metadata is not checked.
  if (!is_valid_utf8(id)) return fail(Error(ErrorKind::Corruption, kBadUtf8));
  return id;
}

Result<std::string> read_metadata(ByteReader& r, const char* too_long) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_length(r, kMaxWalMetadataLength, too_long));
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

WalEntry make_entry(WalEntryType type, std::vector<std::byte> data) {
  WalEntry entry;
  entry.type = type;
  // An empty payload, as in a checkpoint, gets checksum 0 rather than a CRC; verify() applies the
  // same rule, so the two must stay in step.
  entry.checksum = data.empty() ? 0 : crc32(data);
  entry.data = std::move(data);
  return entry;
}

void put_insert(ByteWriter& w, std::string_view id, std::span<const float> vector,
                std::string_view metadata_json) {
  put_text(w, id);
  // Written as 0 for a plain insert; insert_sparse writes its sparse-only flag into the same byte,
  // and read_record returns it.
  w.put_u8(0);  // reserved
  w.put_u32(static_cast<uint32_t>(vector.size()));
  w.put_f32s(vector);
  put_text(w, metadata_json);
}

}  // namespace

Result<WalEntry> WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                                       std::string_view metadata_json) {
  VELLOX_TRY(check_record_limits(id, vector.size(), metadata_json.size()));
  ByteWriter w;
  put_insert(w, id, vector, metadata_json);
  return make_entry(WalEntryType::InsertNode, w.take());
}

Result<WalEntry> WalEntry::insert_multi_vector(std::string_view id, std::span<const float> tokens,
                                               size_t token_dim, std::string_view metadata_json) {
  VELLOX_TRY(check_record_limits(id, token_dim, metadata_json.size()));
  // A token_dim of 0 gives a count of 0 instead of dividing by zero.
  const size_t count = token_dim == 0 ? 0 : tokens.size() / token_dim;
  if (count > kMaxWalTokenCount) {
    return over_limit(ErrorKind::InvalidArgument, kTooManyTokens, count, kMaxWalTokenCount);
  }
  // The size counts the id length prefix and id, token_dim, the count, four bytes per float and
  // the metadata prefix and bytes. For example, a 3-byte id, 8 floats and 2 bytes of metadata give
  // 4+3+4+4+32+4+2 = 53.
  const uint64_t bytes = 4 + uint64_t{id.size()} + 4 + 4 + uint64_t{tokens.size()} * sizeof(float) +
                         4 + uint64_t{metadata_json.size()};
  if (bytes > kMaxWalEntryDataLen) {
    return over_limit(ErrorKind::InvalidArgument,
                      "Document of {} bytes exceeds the log's entry limit of {} bytes", bytes,
                      kMaxWalEntryDataLen);
  }
  ByteWriter w;
  put_text(w, id);
  w.put_u32(static_cast<uint32_t>(token_dim));
  w.put_u32(static_cast<uint32_t>(count));
  w.put_f32s(tokens);
  put_text(w, metadata_json);
  return make_entry(WalEntryType::InsertMultiVector, w.take());
}

Result<WalEntry> WalEntry::insert_node_with_text(std::string_view id, std::span<const float> vector,
                                                 std::string_view metadata_json,
                                                 std::string_view text) {
  VELLOX_TRY(check_record_limits(id, vector.size(), metadata_json.size()));
  // The text has its own length limit and is checked for UTF-8 here, so a bad text is refused
  // before it is logged rather than on replay.
  if (text.size() > kMaxWalTextLength) {
    return over_limit(ErrorKind::InvalidArgument, kTextTooLong, text.size(), kMaxWalTextLength);
  }
  if (!is_valid_utf8(text)) return fail(Error(ErrorKind::InvalidArgument, kBadUtf8));
  ByteWriter w;
  put_insert(w, id, vector, metadata_json);
  put_text(w, text);
  return make_entry(WalEntryType::InsertNodeWithText, w.take());
}

Result<WalEntry> WalEntry::insert_sparse(std::string_view id, std::span<const float> vector,
                                         std::string_view metadata_json, bool sparse_only,
                                         std::span<const uint32_t> sparse_indices,
                                         std::span<const float> sparse_values) {
  VELLOX_TRY(check_record_limits(id, vector.size(), metadata_json.size()));
  // Each non-zero costs 8 bytes, a u32 index and an f32 value. For example, a 2-byte id, no dense
  // vector, no metadata and 3 non-zeros give 4+2+1+4+0+4+0+4+24 = 43.
  const uint64_t size = 4 + id.size() + 1 + 4 + 4 * uint64_t{vector.size()} + 4 +
                        metadata_json.size() + 4 + 8 * uint64_t{sparse_indices.size()};
  if (size > kMaxWalEntryDataLen) {
    // The message reports the number of non-zeros, not the computed size, against the byte limit.
    return over_limit(ErrorKind::InvalidArgument, kSparseTooLong, sparse_indices.size(),
                      kMaxWalEntryDataLen);
  }
  ByteWriter w;
  put_text(w, id);
  w.put_u8(sparse_only ? kWalSparseOnly : 0);
  w.put_u32(static_cast<uint32_t>(vector.size()));
  w.put_f32s(vector);
  put_text(w, metadata_json);
  w.put_u32(static_cast<uint32_t>(sparse_indices.size()));
  // Indices are written as given; their order and finiteness are checked only when the entry is
  // parsed back.
  for (const uint32_t dimension : sparse_indices) w.put_u32(dimension);
  w.put_f32s(sparse_values);
  return make_entry(WalEntryType::InsertSparse, w.take());
}

Result<WalEntry> WalEntry::delete_node(std::string_view id) {
  VELLOX_TRY(check_record_id(id));
  ByteWriter w;
  put_text(w, id);
  return make_entry(WalEntryType::DeleteNode, w.take());
}

Result<WalEntry> WalEntry::insert_edge(std::string_view from_id, std::string_view to_id,
                                       std::string_view edge_type, float weight,
                                       std::string_view metadata_json) {
  VELLOX_TRY(check_record_id(from_id));
  VELLOX_TRY(check_record_id(to_id));
  // The edge type goes through the same id check, because parse_wal_insert_edge reads it back with
  // read_id under the id limit.
  VELLOX_TRY(check_record_id(edge_type));
  // Edge metadata shares the record metadata limit but has its own message, so the two cases can
  // be told apart.
  if (metadata_json.size() > kMaxWalMetadataLength) {
    return over_limit(ErrorKind::InvalidArgument, kEdgeMetadataTooLong, metadata_json.size(),
                      kMaxWalMetadataLength);
  }
  ByteWriter w;
  put_text(w, from_id);
  put_text(w, to_id);
  put_text(w, edge_type);
  w.put_f32(weight);
  put_text(w, metadata_json);
  return make_entry(WalEntryType::InsertEdge, w.take());
}

Result<WalEntry> WalEntry::delete_edge(std::string_view from_id, std::string_view to_id,
                                       std::string_view edge_type) {
  VELLOX_TRY(check_record_id(from_id));
  VELLOX_TRY(check_record_id(to_id));
  VELLOX_TRY(check_record_id(edge_type));
  ByteWriter w;
  put_text(w, from_id);
  put_text(w, to_id);
  put_text(w, edge_type);
  return make_entry(WalEntryType::DeleteEdge, w.take());
}

// A checkpoint has no payload, so its length and checksum are both 0.
WalEntry WalEntry::checkpoint() { return make_entry(WalEntryType::Checkpoint, {}); }

bool WalEntry::verify() const { return (data.empty() ? 0 : crc32(data)) == checksum; }

uint16_t wal_header_check(std::span<const std::byte, kWalHeaderSize> header) {
  // The check covers bytes 0-1 (type and flags) and everything from byte 4 to the end of the
  // header, skipping bytes 2-3 where the check itself is stored, and keeps the low 16 bits of the
  // CRC.
  return static_cast<uint16_t>(crc32_extend(crc32(header.first(2)), header.subspan(4)));
}

std::vector<std::byte> WalEntry::encode(bool more_follow) const {
  ByteWriter w;
  w.put_u8(static_cast<uint8_t>(type));
  w.put_u8(kWalFlagChecked | (more_follow ? kWalFlagMoreFollow : 0));
  // Type, flags, check, timestamp, length and checksum take 1+1+2+8+4+4 = 20 bytes before the
  // payload. The check can only be computed once the rest of the header is written.
  w.put_u16(0);  // the header check, below
  w.put_u64(timestamp);
  w.put_u32(static_cast<uint32_t>(data.size()));
  w.put_u32(checksum);
  w.put_bytes(data);
  std::vector<std::byte> out = w.take();
  const uint16_t check = wal_header_check(std::span(out).first<kWalHeaderSize>());
  // Overwrites the zero placeholder at offset 2, little-endian like the other fields.
  store_le_at<uint16_t>(out, 2, check);
  return out;
}

namespace {

// The record of an InsertNode or InsertSparse payload; returns its flags
// byte.
Result<uint8_t> read_record(ByteReader& r, WalInsertData& insert) {
  VELLOX_ASSIGN_OR_RETURN(insert.id, read_id(r));
  VELLOX_ASSIGN_OR_RETURN(const uint8_t flags, r.get_u8());
  VELLOX_ASSIGN_OR_RETURN(const uint32_t dimension,
                          read_length(r, kMaxWalVectorDimension, kVectorTooLong));
  VELLOX_ASSIGN_OR_RETURN(insert.vector, r.get_array<float>(dimension));
  VELLOX_ASSIGN_OR_RETURN(insert.metadata, read_metadata(r, kMetadataTooLong));
  return flags;
}

}  // namespace

Result<WalInsertData> parse_wal_insert(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalInsertData insert;
  VELLOX_TRY(read_record(r, insert));  // the flags byte is reserved here
  return insert;
}

Result<WalInsertSparseData> parse_wal_insert_sparse(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalInsertSparseData insert;
  VELLOX_ASSIGN_OR_RETURN(const uint8_t flags, read_record(r, insert.record));
  // Only this parser reads the flags byte; parse_wal_insert and parse_wal_insert_with_text ignore
  // it.
  insert.sparse_only = (flags & kWalSparseOnly) != 0;
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, r.get_u32());
  VELLOX_ASSIGN_OR_RETURN(insert.sparse_indices, r.get_array<uint32_t>(count));
  VELLOX_ASSIGN_OR_RETURN(insert.sparse_values, r.get_array<float>(count));
  const auto& dims = insert.sparse_indices;
  const auto& weights = insert.sparse_values;
  // Indices must strictly increase: greater_equal finds the first pair that is not ascending, so
  // [3, 7, 9] passes while [3, 7, 7] and [7, 3] fail. Every value must also be finite.
  if (std::adjacent_find(dims.begin(), dims.end(), std::greater_equal<>()) != dims.end() ||
      !std::all_of(weights.begin(), weights.end(), [](float x) { return std::isfinite(x); })) {
    return fail(Error(ErrorKind::Corruption, kBadSparse));
  }
  return insert;
}

Result<WalInsertMultiVectorData> parse_wal_insert_multi_vector(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalInsertMultiVectorData insert;
  VELLOX_ASSIGN_OR_RETURN(insert.id, read_id(r));
  VELLOX_ASSIGN_OR_RETURN(insert.token_dim, read_length(r, kMaxWalVectorDimension, kVectorTooLong));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, read_length(r, kMaxWalTokenCount, kTooManyTokens));
  // The product is taken in 64 bits, so two stored u32 values cannot wrap before the reader sees
  // the length.
  VELLOX_ASSIGN_OR_RETURN(insert.tokens, r.get_array<float>(uint64_t{count} * insert.token_dim));
  VELLOX_ASSIGN_OR_RETURN(insert.metadata, read_metadata(r, kMetadataTooLong));
  return insert;
}

Result<WalInsertData> parse_wal_insert_with_text(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalInsertData insert;
  VELLOX_TRY(read_record(r, insert));  // the flags byte is reserved here
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_length(r, kMaxWalTextLength, kTextTooLong));
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Text is checked for UTF-8 on the way back in as well, so a payload that fails the check is
  // reported as Corruption.
  if (!is_valid_utf8(text)) return fail(Error(ErrorKind::Corruption, kBadUtf8));
  insert.text = std::move(text);
  return insert;
}

Result<WalInsertData> parse_wal_insert_entry(const WalEntry& entry) {
  // Any type other than InsertNodeWithText is parsed as a plain insert, leaving insert.text at its
  // default.
  return entry.type == WalEntryType::InsertNodeWithText ? parse_wal_insert_with_text(entry.data)
                                                        : parse_wal_insert(entry.data);
}

Result<WalDeleteData> parse_wal_delete(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalDeleteData del;
  VELLOX_ASSIGN_OR_RETURN(del.id, read_id(r));
  return del;
}

Result<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalInsertEdgeData edge;
  VELLOX_ASSIGN_OR_RETURN(edge.from_id, read_id(r));
  VELLOX_ASSIGN_OR_RETURN(edge.to_id, read_id(r));
  // The edge type is read under the id length limit and UTF-8 rule, matching check_record_id on
  // the writing side.
  VELLOX_ASSIGN_OR_RETURN(edge.edge_type, read_id(r));
  VELLOX_ASSIGN_OR_RETURN(edge.weight, r.get_f32());
  // Read with the edge-specific message, so a bad length names edge metadata rather than record
  // metadata.
  VELLOX_ASSIGN_OR_RETURN(edge.metadata, read_metadata(r, kEdgeMetadataTooLong));
  return edge;
}

Result<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::byte> data) {
  ByteReader r = payload_reader(data);
  WalDeleteEdgeData edge;
  VELLOX_ASSIGN_OR_RETURN(edge.from_id, read_id(r));
  VELLOX_ASSIGN_OR_RETURN(edge.to_id, read_id(r));
  // A deletion carries no weight or metadata, only the three ids that name the edge.
  VELLOX_ASSIGN_OR_RETURN(edge.edge_type, read_id(r));
  return edge;
}

}  // namespace vellox
