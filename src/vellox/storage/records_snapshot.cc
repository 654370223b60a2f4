/*
 * Encodes and decodes the records snapshot, and reads or writes it through the file system. The
 * encoder writes the fields in the layout's order with a ByteWriter and ends with a CRC over every
 * byte before it. The decoder checks the size, both magics and the CRC before believing any field,
 * then walks a body that ends where the trailer begins. Reading the sequence alone touches only
 * the trailer, while loading reads the whole file under a size ceiling and then decodes it.
 */
#include "vellox/storage/records_snapshot.h"

#include <array>
#include <cstring>

#include "vellox/common/byte_reader.h"
#include "vellox/common/byte_writer.h"
#include "vellox/common/crc32.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/common/utf8.h"

namespace vellox {
namespace {

constexpr std::array<char, 4> kMagic = {'V', 'R', 'E', 'C'};
constexpr std::array<char, 4> kTrailerMagic = {'V', 'R', 'X', '1'};
// The trailer is a 4-byte magic, three u64 fields and a 4-byte CRC: 32 bytes. The minimum below is
// 32 body bytes (magic, version, four counts or lengths, epoch) plus the trailer, 64 in all.
constexpr size_t kTrailerSize = 4 + 8 + 8 + 8 + 4;
// Header, every count, the epoch and the trailer: a smaller file is cut.
constexpr size_t kMinimumSize = 4 + 4 + 4 + 4 + 4 + 4 + 8 + kTrailerSize;
// The whole file is read at once; a directory larger than this would not
// fit in memory anyway.
constexpr uint64_t kMaxSnapshotFileSize = uint64_t{1} << 40;

std::unexpected<Error> damaged(std::string message) {
  return fail(Error(ErrorKind::Corruption, std::move(message)));
}

void put_blob(ByteWriter& w, std::span<const std::byte> bytes) {
  // A u32 length prefix, then the raw bytes; read_blob reads the same shape back.
  w.put_u32(static_cast<uint32_t>(bytes.size()));
  w.put_bytes(bytes);
}

// A u32 count or length, refused above `limit` before anything is sized by
// it.
Result<uint32_t> read_bounded(ByteReader& r, const char* what, uint64_t limit) {
  // The callback builds the error for a value above `limit`, for example "Records snapshot id
  // length 70000 exceeds maximum 65536".
  return r.get_u32_at_most(limit, [&](uint64_t value) {
    return Error(ErrorKind::Corruption,
                 fmt::format("Records snapshot {} {} exceeds maximum {}", what, value, limit));
  });
}

Result<std::span<const std::byte>> read_blob(ByteReader& r, const char* what, uint64_t limit) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_bounded(r, what, limit));
  // The result is a view into the decoder's input, so it lives only as long as the caller's bytes;
  // each caller copies it into a string.
  return r.get_bytes(length);
}

Result<Bitmap> read_bitmap(ByteReader& r, const char* what) {
  // Bitmap lengths go through get_u32 rather than read_bounded, since bitmaps grow with the store.
  // A decoding failure is prefixed with the field's name.
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, r.get_u32());
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  auto bitmap = decode_portable_bitmap(bytes);
  if (!bitmap)
    return fail(std::move(bitmap).error().prefixed(fmt::format("Records snapshot {}", what)));
  return bitmap;
}

}  // namespace

std::vector<std::byte> encode_records_snapshot(const RecordsSnapshot& snapshot) {
  ByteWriter w;
  w.put_text(std::string_view(kMagic.data(), 4));
  w.put_u32(kRecordsSnapshotVersion);
  // Ids are written in vector order with repeats kept, and metadata in the map's ascending slot
  // order, each count before its entries.
  w.put_u32(static_cast<uint32_t>(snapshot.id_to_slot.size()));
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    put_blob(w, std::as_bytes(std::span(id)));
    w.put_u32(slot);
  }
  put_blob(w, encode_portable_bitmap(snapshot.deleted));
  w.put_u32(static_cast<uint32_t>(snapshot.metadata.size()));
  for (const auto& [slot, json] : snapshot.metadata) {
    w.put_u32(slot);
    put_blob(w, std::as_bytes(std::span(json)));
  }
  put_blob(w, encode_portable_bitmap(snapshot.dirty_since_flush));
  w.put_u64(snapshot.wal_truncation_epoch);
  w.put_text(std::string_view(kTrailerMagic.data(), 4));
  w.put_u64(snapshot.checkpoint_sequence);
  w.put_u64(snapshot.wal_next_timestamp);
  w.put_u64(snapshot.slot_count);
  // The CRC covers everything written so far, trailer magic and trailer fields included. That is
  // why the decoder checks it over all but the last 4 bytes.
  w.put_u32(crc32(w.bytes()));
  return w.take();
}

Result<RecordsSnapshot> decode_records_snapshot(std::span<const std::byte> bytes) {
  // Below 64 bytes not even an empty snapshot fits, and this check is also what keeps the first()
  // and last() calls below within the buffer.
  if (bytes.size() < kMinimumSize) {
    return damaged(fmt::format("Records snapshot is too short ({} bytes)", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kMagic.data(), 4) != 0) {
    return damaged("Records snapshot has invalid magic bytes");
  }
  // The checksum covers everything, so a flipped bit anywhere (or a cut)
  // is caught before any field is believed.
  const auto body = bytes.first(bytes.size() - 4);
  // The CRC is the file's last 4 bytes and the trailer its last 32. The trailer magic is checked
  // before the CRC, so a file lacking one gets its own message.
  const uint32_t stored_crc = load_le<uint32_t>(bytes.last(4));
  const auto trailer = bytes.last(kTrailerSize);
  if (std::memcmp(trailer.data(), kTrailerMagic.data(), 4) != 0) {
    return damaged("Records snapshot has no checksum trailer (damaged or not written by vellox)");
  }
  if (crc32(body) != stored_crc) return damaged("Records snapshot checksum mismatch");

  // The reader sees only the bytes before the trailer, so a count that runs long cannot consume
  // trailer bytes as fields.
  ByteReader r(bytes.first(bytes.size() - kTrailerSize), ShortInput::kFillWholeBuffer);
  VELLOX_TRY(r.get_bytes(4));  // the magic, checked above
  VELLOX_ASSIGN_OR_RETURN(const uint32_t version, r.get_u32());
  if (version != kRecordsSnapshotVersion) {
    return damaged(fmt::format("Records snapshot version {} is not supported", version));
  }
  RecordsSnapshot snapshot;
  VELLOX_ASSIGN_OR_RETURN(const uint32_t id_count, r.get_u32());
  // Each id takes at least 8 bytes, so the count is also bounded by the
  // bytes left before reserving for it.
  snapshot.id_to_slot.reserve(std::min<size_t>(id_count, r.remaining() / 8));
  for (uint32_t i = 0; i < id_count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(auto id_bytes, read_blob(r, "id length", kMaxSnapshotIdLength));
    std::string id(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size());
    // Ids are held to the same UTF-8 rule as check_record_id, and their length to kMaxIdLength, so
    // the snapshot yields no id the write path would refuse.
    if (!is_valid_utf8(id)) return damaged("Records snapshot id is not valid UTF-8");
    VELLOX_ASSIGN_OR_RETURN(const uint32_t slot, r.get_u32());
    snapshot.id_to_slot.emplace_back(std::move(id), slot);
  }
  VELLOX_ASSIGN_OR_RETURN(snapshot.deleted, read_bitmap(r, "deleted bitmap length"));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t metadata_count, r.get_u32());
  for (uint32_t i = 0; i < metadata_count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t slot, r.get_u32());
    VELLOX_ASSIGN_OR_RETURN(auto json, read_blob(r, "metadata length", kMaxSnapshotMetadataLength));
    // For a repeated slot the last entry wins, whereas repeated ids are all kept in id_to_slot.
    snapshot.metadata.insert_or_assign(
        slot, std::string(reinterpret_cast<const char*>(json.data()), json.size()));
  }
  VELLOX_ASSIGN_OR_RETURN(snapshot.dirty_since_flush, read_bitmap(r, "dirty bitmap length"));
  VELLOX_ASSIGN_OR_RETURN(snapshot.wal_truncation_epoch, r.get_u64());
  // Every body byte must be consumed. Leftovers mean the counts disagree with the data even though
  // the checksum matched.
  if (r.remaining() != 0) {
    return damaged(
        fmt::format("Records snapshot has {} unexpected bytes before its trailer", r.remaining()));
  }
  // Trailer offsets: the sequence is at 4, the timestamp at 12 and the slot count at 20; the CRC
  // at 28 was already checked.
  snapshot.checkpoint_sequence = load_le_at<uint64_t>(trailer, 4);
  snapshot.wal_next_timestamp = load_le_at<uint64_t>(trailer, 12);
  snapshot.slot_count = load_le_at<uint64_t>(trailer, 20);
  // Slots are u32, so a count above UINT32_MAX is refused even under a valid checksum.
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
  // A short file or one without the trailer magic gives nothing rather than an error, and no CRC
  // is checked. The caller decides what that means.
  if (length < kMinimumSize) return std::nullopt;
  std::array<std::byte, kTrailerSize> trailer;
  // Reads only the last 32 bytes; the 64-byte minimum keeps length - 32 from wrapping.
  VELLOX_TRY(file->read_exact_at(length - kTrailerSize, trailer));
  if (std::memcmp(trailer.data(), kTrailerMagic.data(), 4) != 0) return std::nullopt;
  return load_le_at<uint64_t>(trailer, 4);
}

Result<RecordsSnapshot> load_records_snapshot(FileSystem& fs, const std::string& path) {
  // The whole file is read under the 2^40-byte ceiling, and a decoding failure is prefixed with
  // the path.
  VELLOX_ASSIGN_OR_RETURN(const auto bytes, read_file(fs, path, kMaxSnapshotFileSize));
  auto snapshot = decode_records_snapshot(bytes);
  if (!snapshot) {
    return fail(
        std::move(snapshot).error().prefixed(fmt::format("Records snapshot {} is damaged", path)));
  }
  return snapshot;
}

}  // namespace vellox
