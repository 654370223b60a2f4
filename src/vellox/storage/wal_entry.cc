#include "vellox/storage/wal_entry.h"

#include <cstring>

#include "vellox/common/crc32.h"
#include "vellox/storage/utf8.h"

namespace vellox {
namespace {

constexpr const char* kIdTooLong = "ID length {} exceeds maximum {}";
constexpr const char* kVectorTooLong = "Vector dimension {} exceeds maximum {}";
constexpr const char* kMetadataTooLong = "Metadata length {} exceeds maximum {}";
constexpr const char* kEdgeMetadataTooLong = "Edge metadata length {} exceeds maximum {}";
constexpr const char* kShortData = "failed to fill whole buffer";
constexpr const char* kBadUtf8 = "stream did not contain valid UTF-8";

std::unexpected<Error> over_limit(ErrorKind kind, const char* format, uint64_t value,
                                  uint64_t limit) {
  return fail(Error(kind, fmt::format(fmt::runtime(format), value, limit)));
}

class PayloadWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<std::byte> take() { return std::move(out_); }

 private:
  std::vector<std::byte> out_;
};

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::byte> data) : data_(data) {}

  Result<std::span<const std::byte>> take(uint64_t n) {
    if (n > data_.size() - pos_) return fail(Error(ErrorKind::Corruption, kShortData));
    auto bytes = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return bytes;
  }
  Result<uint32_t> u32() {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(4));
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }
  Result<float> f32() {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(4));
    float v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }
  Result<std::string> id() {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, u32());
    if (length > kMaxWalIdLength) {
      return over_limit(ErrorKind::Corruption, kIdTooLong, length, kMaxWalIdLength);
    }
    VELLOX_ASSIGN_OR_RETURN(auto b, take(length));
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!is_valid_utf8(s)) return fail(Error(ErrorKind::Corruption, kBadUtf8));
    return s;
  }
  Result<std::string> metadata(const char* message) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, u32());
    if (length > kMaxWalMetadataLength) {
      return over_limit(ErrorKind::Corruption, message, length, kMaxWalMetadataLength);
    }
    VELLOX_ASSIGN_OR_RETURN(auto b, take(length));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

WalEntry make_entry(WalEntryType type, std::vector<std::byte> data) {
  WalEntry entry;
  entry.type = type;
  entry.checksum = data.empty() ? 0 : crc32(data);
  entry.data = std::move(data);
  return entry;
}

}  // namespace

Result<WalEntry> WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                                       std::string_view metadata_json) {
  VELLOX_TRY(check_record_limits(id, vector.size(), metadata_json.size()));
  PayloadWriter w;
  w.text(id);
  w.u8(0);  // reserved
  w.u32(static_cast<uint32_t>(vector.size()));
  w.raw(vector.data(), vector.size_bytes());
  w.text(metadata_json);
  return make_entry(WalEntryType::InsertNode, w.take());
}

Result<WalEntry> WalEntry::delete_node(std::string_view id) {
  VELLOX_TRY(check_record_id(id));
  PayloadWriter w;
  w.text(id);
  return make_entry(WalEntryType::DeleteNode, w.take());
}

Result<WalEntry> WalEntry::insert_edge(std::string_view from_id, std::string_view to_id,
                                       std::string_view edge_type, float weight,
                                       std::string_view metadata_json) {
  VELLOX_TRY(check_record_id(from_id));
  VELLOX_TRY(check_record_id(to_id));
  VELLOX_TRY(check_record_id(edge_type));
  if (metadata_json.size() > kMaxWalMetadataLength) {
    return over_limit(ErrorKind::InvalidArgument, kEdgeMetadataTooLong, metadata_json.size(),
                      kMaxWalMetadataLength);
  }
  PayloadWriter w;
  w.text(from_id);
  w.text(to_id);
  w.text(edge_type);
  w.f32(weight);
  w.text(metadata_json);
  return make_entry(WalEntryType::InsertEdge, w.take());
}

Result<WalEntry> WalEntry::delete_edge(std::string_view from_id, std::string_view to_id,
                                       std::string_view edge_type) {
  VELLOX_TRY(check_record_id(from_id));
  VELLOX_TRY(check_record_id(to_id));
  VELLOX_TRY(check_record_id(edge_type));
  PayloadWriter w;
  w.text(from_id);
  w.text(to_id);
  w.text(edge_type);
  return make_entry(WalEntryType::DeleteEdge, w.take());
}

WalEntry WalEntry::checkpoint() { return make_entry(WalEntryType::Checkpoint, {}); }

bool WalEntry::verify() const { return (data.empty() ? 0 : crc32(data)) == checksum; }

uint16_t wal_header_check(std::span<const std::byte, kWalHeaderSize> header) {
  return static_cast<uint16_t>(crc32_extend(crc32(header.first(2)), header.subspan(4)));
}

std::vector<std::byte> WalEntry::encode(bool more_follow) const {
  std::vector<std::byte> out(kWalHeaderSize + data.size());
  out[0] = static_cast<std::byte>(type);
  out[1] = static_cast<std::byte>(kWalFlagChecked | (more_follow ? kWalFlagMoreFollow : 0));
  const auto length = static_cast<uint32_t>(data.size());
  std::memcpy(out.data() + 4, &timestamp, 8);
  std::memcpy(out.data() + 12, &length, 4);
  std::memcpy(out.data() + 16, &checksum, 4);
  const uint16_t check = wal_header_check(std::span(out).first<kWalHeaderSize>());
  std::memcpy(out.data() + 2, &check, 2);
  if (!data.empty()) std::memcpy(out.data() + kWalHeaderSize, data.data(), data.size());
  return out;
}

Result<WalInsertData> parse_wal_insert(std::span<const std::byte> data) {
  PayloadReader r(data);
  WalInsertData insert;
  VELLOX_ASSIGN_OR_RETURN(insert.id, r.id());
  VELLOX_TRY(r.take(1));  // reserved
  VELLOX_ASSIGN_OR_RETURN(const uint32_t dimension, r.u32());
  if (dimension > kMaxWalVectorDimension) {
    return over_limit(ErrorKind::Corruption, kVectorTooLong, dimension, kMaxWalVectorDimension);
  }
  VELLOX_ASSIGN_OR_RETURN(auto floats, r.take(uint64_t{dimension} * sizeof(float)));
  insert.vector.resize(dimension);
  if (dimension > 0) std::memcpy(insert.vector.data(), floats.data(), floats.size());
  VELLOX_ASSIGN_OR_RETURN(insert.metadata, r.metadata(kMetadataTooLong));
  return insert;
}

Result<WalDeleteData> parse_wal_delete(std::span<const std::byte> data) {
  PayloadReader r(data);
  WalDeleteData del;
  VELLOX_ASSIGN_OR_RETURN(del.id, r.id());
  return del;
}

Result<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::byte> data) {
  PayloadReader r(data);
  WalInsertEdgeData edge;
  VELLOX_ASSIGN_OR_RETURN(edge.from_id, r.id());
  VELLOX_ASSIGN_OR_RETURN(edge.to_id, r.id());
  VELLOX_ASSIGN_OR_RETURN(edge.edge_type, r.id());
  VELLOX_ASSIGN_OR_RETURN(edge.weight, r.f32());
  VELLOX_ASSIGN_OR_RETURN(edge.metadata, r.metadata(kEdgeMetadataTooLong));
  return edge;
}

Result<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::byte> data) {
  PayloadReader r(data);
  WalDeleteEdgeData edge;
  VELLOX_ASSIGN_OR_RETURN(edge.from_id, r.id());
  VELLOX_ASSIGN_OR_RETURN(edge.to_id, r.id());
  VELLOX_ASSIGN_OR_RETURN(edge.edge_type, r.id());
  return edge;
}

}  // namespace vellox
