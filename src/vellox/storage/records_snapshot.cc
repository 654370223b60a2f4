#include "vellox/storage/records_snapshot.h"

#include <array>
#include <cstring>

#include "vellox/common/crc32.h"
#include "vellox/storage/portable_bitmap.h"
#include "vellox/storage/utf8.h"

namespace vellox {
namespace {

constexpr std::array<char, 4> kMagic = {'V', 'R', 'E', 'C'};
constexpr std::array<char, 4> kTrailerMagic = {'V', 'R', 'X', '1'};
constexpr size_t kTrailerSize = 4 + 8 + 8 + 8 + 4;
// Header, every count, the epoch and the trailer: a smaller file is cut.
constexpr size_t kMinimumSize = 4 + 4 + 4 + 4 + 4 + 4 + 8 + kTrailerSize;
// The whole file is read at once; a directory larger than this would not
// fit in memory anyway.
constexpr uint64_t kMaxSnapshotFileSize = uint64_t{1} << 40;

std::unexpected<Error> damaged(std::string message) {
  return fail(Error(ErrorKind::Corruption, std::move(message)));
}

class Writer {
 public:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void u32(uint32_t v) {
    std::array<std::byte, 4> b;
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
    raw(b.data(), 4);
  }
  void u64(uint64_t v) {
    std::array<std::byte, 8> b;
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
    raw(b.data(), 8);
  }
  void blob(std::span<const std::byte> bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    raw(bytes.data(), bytes.size());
  }
  void text(std::string_view s) { blob({reinterpret_cast<const std::byte*>(s.data()), s.size()}); }
  std::vector<std::byte>& bytes() { return out_; }

 private:
  std::vector<std::byte> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) : in_(in) {}

  Result<std::span<const std::byte>> take(uint64_t n, const char* what) {
    if (n > in_.size() - pos_) {
      return damaged(fmt::format("Records snapshot ends inside {} (needs {} bytes, {} left)", what,
                                 n, in_.size() - pos_));
    }
    auto b = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return b;
  }
  Result<uint64_t> le(size_t width, const char* what) {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(width, what));
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | std::to_integer<uint64_t>(b[i]);
    return v;
  }
  Result<uint32_t> u32(const char* what) {
    VELLOX_ASSIGN_OR_RETURN(const uint64_t v, le(4, what));
    return static_cast<uint32_t>(v);
  }
  Result<uint64_t> u64(const char* what) { return le(8, what); }
  // A u32 count or length, refused above `limit` before anything is sized
  // by it.
  Result<uint32_t> bounded(const char* what, uint64_t limit) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t v, u32(what));
    if (v > limit) {
      return damaged(fmt::format("Records snapshot {} {} exceeds maximum {}", what, v, limit));
    }
    return v;
  }
  Result<std::span<const std::byte>> blob(const char* what, uint64_t limit) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, bounded(what, limit));
    return take(length, what);
  }
  Result<Bitmap> bitmap(const char* what) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, u32(what));
    VELLOX_ASSIGN_OR_RETURN(auto bytes, take(length, what));
    auto bitmap = decode_portable_bitmap(bytes);
    if (!bitmap)
      return fail(std::move(bitmap).error().prefixed(fmt::format("Records snapshot {}", what)));
    return bitmap;
  }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  std::span<const std::byte> in_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::byte> encode_records_snapshot(const RecordsSnapshot& snapshot) {
  Writer w;
  w.raw(kMagic.data(), 4);
  w.u32(kRecordsSnapshotVersion);
  w.u32(static_cast<uint32_t>(snapshot.id_to_slot.size()));
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    w.text(id);
    w.u32(slot);
  }
  w.blob(encode_portable_bitmap(snapshot.deleted));
  w.u32(static_cast<uint32_t>(snapshot.metadata.size()));
  for (const auto& [slot, json] : snapshot.metadata) {
    w.u32(slot);
    w.text(json);
  }
  w.blob(encode_portable_bitmap(snapshot.dirty_since_flush));
  w.u64(snapshot.wal_truncation_epoch);
  w.raw(kTrailerMagic.data(), 4);
  w.u64(snapshot.checkpoint_sequence);
  w.u64(snapshot.wal_next_timestamp);
  w.u64(snapshot.slot_count);
  w.u32(crc32(w.bytes()));
  return std::move(w.bytes());
}

Result<RecordsSnapshot> decode_records_snapshot(std::span<const std::byte> bytes) {
  if (bytes.size() < kMinimumSize) {
    return damaged(fmt::format("Records snapshot is too short ({} bytes)", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kMagic.data(), 4) != 0) {
    return damaged("Records snapshot has invalid magic bytes");
  }
  // The checksum covers everything, so a flipped bit anywhere (or a cut)
  // is caught before any field is believed.
  const auto body = bytes.first(bytes.size() - 4);
  Reader crc_reader(bytes.last(4));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t stored_crc, crc_reader.u32("checksum"));
  const auto trailer = bytes.last(kTrailerSize);
  if (std::memcmp(trailer.data(), kTrailerMagic.data(), 4) != 0) {
    return damaged("Records snapshot has no checksum trailer (damaged or not written by vellox)");
  }
  if (crc32(body) != stored_crc) return damaged("Records snapshot checksum mismatch");

  Reader r(bytes.first(bytes.size() - kTrailerSize));
  VELLOX_TRY(r.take(4, "magic"));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t version, r.u32("version"));
  if (version != kRecordsSnapshotVersion) {
    return damaged(fmt::format("Records snapshot version {} is not supported", version));
  }
  RecordsSnapshot snapshot;
  VELLOX_ASSIGN_OR_RETURN(const uint32_t id_count, r.u32("id count"));
  // Each id takes at least 8 bytes, so the count is also bounded by the
  // bytes left before reserving for it.
  snapshot.id_to_slot.reserve(std::min<size_t>(id_count, r.remaining() / 8));
  for (uint32_t i = 0; i < id_count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(auto id_bytes, r.blob("id length", kMaxSnapshotIdLength));
    std::string id(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size());
    if (!is_valid_utf8(id)) return damaged("Records snapshot id is not valid UTF-8");
    VELLOX_ASSIGN_OR_RETURN(const uint32_t slot, r.u32("slot"));
    snapshot.id_to_slot.emplace_back(std::move(id), slot);
  }
  VELLOX_ASSIGN_OR_RETURN(snapshot.deleted, r.bitmap("deleted bitmap length"));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t metadata_count, r.u32("metadata count"));
  for (uint32_t i = 0; i < metadata_count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t slot, r.u32("metadata slot"));
    VELLOX_ASSIGN_OR_RETURN(auto json, r.blob("metadata length", kMaxSnapshotMetadataLength));
    snapshot.metadata.insert_or_assign(
        slot, std::string(reinterpret_cast<const char*>(json.data()), json.size()));
  }
  VELLOX_ASSIGN_OR_RETURN(snapshot.dirty_since_flush, r.bitmap("dirty bitmap length"));
  VELLOX_ASSIGN_OR_RETURN(snapshot.wal_truncation_epoch, r.u64("epoch"));
  if (r.remaining() != 0) {
    return damaged(
        fmt::format("Records snapshot has {} unexpected bytes before its trailer", r.remaining()));
  }
  Reader t(trailer.subspan(4));
  VELLOX_ASSIGN_OR_RETURN(snapshot.checkpoint_sequence, t.u64("checkpoint sequence"));
  VELLOX_ASSIGN_OR_RETURN(snapshot.wal_next_timestamp, t.u64("next timestamp"));
  VELLOX_ASSIGN_OR_RETURN(snapshot.slot_count, t.u64("slot count"));
  if (snapshot.slot_count > kMaxSnapshotSlotCount) {
    return damaged(fmt::format("Records snapshot slot count {} exceeds maximum {}",
                               snapshot.slot_count, kMaxSnapshotSlotCount));
  }
  return snapshot;
}

Status write_records_snapshot(FileSystem& fs, const std::string& path,
                              const RecordsSnapshot& snapshot) {
  return replace_file(fs, path, encode_records_snapshot(snapshot));
}

Result<std::optional<uint64_t>> read_records_snapshot_sequence(FileSystem& fs,
                                                               const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(auto file, fs.open(path, OpenMode::kReadOnly));
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, file->size());
  if (length < kMinimumSize) return std::nullopt;
  std::array<std::byte, kTrailerSize> trailer;
  VELLOX_TRY(file->read_exact_at(length - kTrailerSize, trailer));
  if (std::memcmp(trailer.data(), kTrailerMagic.data(), 4) != 0) return std::nullopt;
  Reader r(std::span<const std::byte>(trailer).subspan(4));
  VELLOX_ASSIGN_OR_RETURN(const uint64_t sequence, r.u64("checkpoint sequence"));
  return sequence;
}

Result<RecordsSnapshot> load_records_snapshot(FileSystem& fs, const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(const auto bytes, read_file(fs, path, kMaxSnapshotFileSize));
  auto snapshot = decode_records_snapshot(bytes);
  if (!snapshot) {
    return fail(
        std::move(snapshot).error().prefixed(fmt::format("Records snapshot {} is damaged", path)));
  }
  return snapshot;
}

}  // namespace vellox
