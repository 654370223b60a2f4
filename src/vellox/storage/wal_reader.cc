#include "vellox/storage/wal_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vellox/common/crc32.h"

namespace vellox {
namespace {

struct Header {
  uint8_t type;
  uint64_t timestamp;
  uint32_t data_len;
  uint32_t checksum;
};

Header parse_header(std::span<const std::byte, kWalHeaderSize> bytes) {
  Header h;
  h.type = std::to_integer<uint8_t>(bytes[0]);
  std::memcpy(&h.timestamp, bytes.data() + 4, 8);
  std::memcpy(&h.data_len, bytes.data() + 12, 4);
  std::memcpy(&h.checksum, bytes.data() + 16, 4);
  return h;
}

// True when the file holds only zero bytes from `offset` to its end.
Result<bool> zero_from(File& file, uint64_t offset, uint64_t length) {
  std::array<std::byte, 4096> chunk;
  while (offset < length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - offset));
    VELLOX_TRY(file.read_exact_at(offset, std::span(chunk).first(n)));
    if (std::any_of(chunk.begin(), chunk.begin() + n,
                    [](std::byte b) { return b != std::byte{0}; })) {
      return false;
    }
    offset += n;
  }
  return true;
}

struct Framed {
  uint64_t offset;
  Header header;
  std::optional<bool> verified;  // known types only, once checked
};

}  // namespace

Result<WalScan> scan_wal(File& file, UnknownTypePolicy policy, bool keep_entries) {
  WalScan scan;
  VELLOX_ASSIGN_OR_RETURN(scan.file_length, file.size());
  const uint64_t length = scan.file_length;

  // Frame the entries by their headers alone.
  std::vector<Framed> framed;
  uint64_t pos = 0;
  while (length - pos >= kWalHeaderSize) {
    std::array<std::byte, kWalHeaderSize> bytes;
    VELLOX_TRY(file.read_exact_at(pos, bytes));
    const Header h = parse_header(bytes);
    const uint64_t available = length - pos - kWalHeaderSize;
    if (is_known_wal_entry_type(h.type)) {
      if (h.data_len > kMaxWalEntryDataLen) {
        return make_error(ErrorKind::Corruption,
                          "WAL entry has suspicious data_len: {} bytes (max: {})", h.data_len,
                          kMaxWalEntryDataLen);
      }
      if (h.data_len > available) break;  // data cut short: torn tail
    } else {
      VELLOX_ASSIGN_OR_RETURN(const bool zero_tail, zero_from(file, pos, length));
      if (zero_tail) break;
      if (policy == UnknownTypePolicy::kFail) {
        return make_error(ErrorKind::Corruption, "Unknown WAL entry type: {}", h.type);
      }
      if (h.data_len > kMaxWalEntryDataLen || h.data_len > available) break;
    }
    framed.push_back({pos, h, std::nullopt});
    pos += kWalHeaderSize + h.data_len;
  }

  auto verify = [&](Framed& f, std::vector<std::byte>* keep) -> Status {
    std::vector<std::byte> data(f.header.data_len);  // within the file, checked above
    VELLOX_TRY(file.read_exact_at(f.offset + kWalHeaderSize, data));
    f.verified = (data.empty() ? 0 : crc32(data)) == f.header.checksum;
    if (keep != nullptr) *keep = std::move(data);
    return ok();
  };

  if (keep_entries) {
    for (Framed& f : framed) {
      if (!is_known_wal_entry_type(f.header.type)) continue;
      WalEntry entry;
      VELLOX_TRY(verify(f, &entry.data));
      entry.type = static_cast<WalEntryType>(f.header.type);
      entry.timestamp = f.header.timestamp;
      entry.checksum = f.header.checksum;
      if (*f.verified) scan.entries.push_back(std::move(entry));
    }
  }

  // The intact log ends after the last entry that is not torn: a trailing
  // entry whose checksum fails is what a crash mid-append leaves.
  size_t kept = framed.size();
  while (kept > 0) {
    Framed& last = framed[kept - 1];
    if (!is_known_wal_entry_type(last.header.type)) break;
    if (!last.verified) VELLOX_TRY(verify(last, nullptr));
    if (*last.verified) break;
    --kept;
  }
  for (size_t i = 0; i < kept; ++i) {
    const Framed& f = framed[i];
    if (is_known_wal_entry_type(f.header.type) && f.verified && !*f.verified)
      ++scan.dropped_entries;
    scan.max_timestamp = std::max(scan.max_timestamp.value_or(0), f.header.timestamp);
  }
  scan.entry_count = kept;
  scan.valid_end =
      kept == 0 ? 0 : framed[kept - 1].offset + kWalHeaderSize + framed[kept - 1].header.data_len;
  return scan;
}

std::vector<WalEntry> entries_after_checkpoint(std::vector<WalEntry> entries) {
  auto last_checkpoint = std::find_if(entries.rbegin(), entries.rend(), [](const WalEntry& e) {
    return e.type == WalEntryType::Checkpoint;
  });
  std::vector<WalEntry> pending;
  for (auto it = last_checkpoint.base(); it != entries.end(); ++it) {
    pending.push_back(std::move(*it));
  }
  return pending;
}

}  // namespace vellox
