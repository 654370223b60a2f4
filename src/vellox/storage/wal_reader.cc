#include "vellox/storage/wal_reader.h"

#include <algorithm>
#include <array>

#include "vellox/common/crc32.h"
#include "vellox/common/little_endian.h"

namespace vellox {
namespace {

// The unit in which a disk's write-back may lose an unsynced append.
constexpr uint64_t kPageSize = 4096;

struct Header {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t check = 0;
  uint64_t timestamp = 0;
  uint32_t data_len = 0;
  uint32_t checksum = 0;

  bool checked() const { return (flags & kWalFlagChecked) != 0; }
  bool more_follow() const { return (flags & kWalFlagMoreFollow) != 0; }
};

using HeaderBytes = std::array<std::byte, kWalHeaderSize>;

Header parse_header(const HeaderBytes& bytes) {
  Header h;
  h.type = std::to_integer<uint8_t>(bytes[0]);
  h.flags = std::to_integer<uint8_t>(bytes[1]);
  h.check = load_le_at<uint16_t>(bytes, 2);
  h.timestamp = load_le_at<uint64_t>(bytes, 4);
  h.data_len = load_le_at<uint32_t>(bytes, 12);
  h.checksum = load_le_at<uint32_t>(bytes, 16);
  return h;
}

// Why a header cannot be trusted, or nothing. A checked header is trusted
// once its check passes; an old one (bytes 1..3 zero) once its type and
// length are plausible.
std::optional<std::string> header_fault(const HeaderBytes& bytes, const Header& h) {
  if (h.checked()) {
    if ((h.flags & ~(kWalFlagChecked | kWalFlagMoreFollow)) != 0) return "unknown header flags";
    if (h.check != wal_header_check(bytes)) return "header check fails";
    return std::nullopt;
  }
  if (h.flags != 0 || h.check != 0) return "header check fails";
  if (!is_known_wal_entry_type(h.type)) return fmt::format("Unknown WAL entry type: {}", h.type);
  if (h.data_len > kMaxWalEntryDataLen) {
    return fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})", h.data_len,
                       kMaxWalEntryDataLen);
  }
  return std::nullopt;
}

// Why intact-looking data is wrong, or nothing: its checksum, or a payload
// its type cannot hold.
std::optional<std::string> data_fault(WalEntryType type, uint32_t checksum,
                                      std::span<const std::byte> data) {
  if ((data.empty() ? 0 : crc32(data)) != checksum) return "data checksum fails";
  auto fault = [](const auto& parsed) -> std::optional<std::string> {
    if (!parsed) return parsed.error().message();
    return std::nullopt;
  };
  switch (type) {
    case WalEntryType::InsertNode:
      return fault(parse_wal_insert(data));
    case WalEntryType::InsertNodeWithText:
      return fault(parse_wal_insert_with_text(data));
    case WalEntryType::DeleteNode:
      return fault(parse_wal_delete(data));
    case WalEntryType::InsertSparse:
      return fault(parse_wal_insert_sparse(data));
    case WalEntryType::InsertMultiVector:
      return fault(parse_wal_insert_multi_vector(data));
    case WalEntryType::InsertEdge:
      return fault(parse_wal_insert_edge(data));
    case WalEntryType::DeleteEdge:
      return fault(parse_wal_delete_edge(data));
    case WalEntryType::Checkpoint:
      if (!data.empty()) return "checkpoint entry carries data";
      return std::nullopt;
  }
  return "unknown entry type";
}

class Scanner {
 public:
  Scanner(File& file, bool keep_entries) : file_(file), keep_entries_(keep_entries) {}

  Result<WalScan> run() {
    VELLOX_ASSIGN_OR_RETURN(length_, file_.size());
    scan_.file_length = length_;
    while (pos_ < length_) {
      if (length_ - pos_ < kWalHeaderSize) break;  // the file ends inside a header
      HeaderBytes bytes;
      VELLOX_TRY(file_.read_exact_at(pos_, bytes));
      const Header h = parse_header(bytes);
      const uint64_t data_at = pos_ + kWalHeaderSize;
      if (auto fault = header_fault(bytes, h)) {
        VELLOX_ASSIGN_OR_RETURN(const bool dropped, dropped_page_in(pos_, data_at));
        if (dropped) break;
        return damaged(pos_, *std::move(fault));
      }
      if (!is_known_wal_entry_type(h.type)) {
        return damaged(pos_, fmt::format("entry type {} is unknown to this version", h.type));
      }
      if (h.data_len > kMaxWalEntryDataLen) {
        return damaged(pos_, fmt::format("WAL entry has suspicious data_len: {} bytes (max: {})",
                                         h.data_len, kMaxWalEntryDataLen));
      }
      if (auto fault = timestamp_fault(h)) {
        if (!h.checked()) {
          VELLOX_ASSIGN_OR_RETURN(const bool dropped, dropped_page_in(pos_, data_at));
          if (dropped) break;
        }
        return damaged(pos_, *std::move(fault));
      }
      if (!in_write_ && hole_) {
        return damaged(*hole_, "entry with a hole is followed by a later write");
      }
      if (h.data_len > length_ - data_at) {
        // The file ends inside the data. An old header's length is not
        // checked, so a damaged one could point past the end.
        if (!h.checked()) {
          VELLOX_ASSIGN_OR_RETURN(auto fault, length_fault(h));
          if (fault) return damaged(pos_, *std::move(fault));
        }
        break;
      }
      WalEntry entry;
      entry.type = static_cast<WalEntryType>(h.type);
      entry.timestamp = h.timestamp;
      entry.checksum = h.checksum;
      entry.data.resize(h.data_len);
      VELLOX_TRY(file_.read_exact_at(data_at, entry.data));
      const uint64_t end = data_at + h.data_len;
      if (auto fault = data_fault(entry.type, h.checksum, entry.data)) {
        VELLOX_ASSIGN_OR_RETURN(const bool dropped, dropped_page_in(pos_, end));
        if (!dropped) return damaged(pos_, *std::move(fault));
        // Pages of this write were lost: what follows belongs to it too,
        // or the hole is damage after all.
        if (!hole_) hole_ = pos_;
      } else if (keep_entries_ && !hole_) {
        write_entries_.push_back(std::move(entry));
      }
      last_timestamp_ = h.timestamp;
      in_write_ = h.checked() && h.more_follow();
      ++write_entry_count_;
      pos_ = end;
      if (!in_write_ && !hole_) complete_write();
    }
    scan_.intact_end = write_start_;
    return std::move(scan_);
  }

 private:
  std::optional<std::string> timestamp_fault(const Header& h) const {
    if (!last_timestamp_) return std::nullopt;
    if (in_write_ && h.timestamp != *last_timestamp_ + 1) {
      return fmt::format("timestamp {} does not follow {} within a write", h.timestamp,
                         *last_timestamp_);
    }
    if (h.timestamp <= *last_timestamp_) {
      return fmt::format("timestamp {} does not grow past {}", h.timestamp, *last_timestamp_);
    }
    return std::nullopt;
  }

  void complete_write() {
    write_start_ = pos_;
    scan_.entry_count += write_entry_count_;
    write_entry_count_ = 0;
    scan_.max_timestamp = last_timestamp_;
    for (WalEntry& e : write_entries_) scan_.entries.push_back(std::move(e));
    write_entries_.clear();
  }

  Result<WalScan> damaged(uint64_t offset, std::string reason) {
    scan_.intact_end = write_start_;
    scan_.damage = WalDamage{offset, std::move(reason)};
    return std::move(scan_);
  }

  // True when some page overlapping [begin, end) reads as zeros, counting
  // only the bytes of the current write (a write may start or the file end
  // inside a page): the mark a lost unsynced page leaves.
  Result<bool> dropped_page_in(uint64_t begin, uint64_t end) {
    begin = std::max(begin, write_start_);
    end = std::min(end, length_);
    std::array<std::byte, kPageSize> page;
    for (uint64_t first = begin - begin % kPageSize; first < end; first += kPageSize) {
      const uint64_t from = std::max(first, write_start_);
      const uint64_t to = std::min(first + kPageSize, length_);
      const auto bytes = std::span(page).first(static_cast<size_t>(to - from));
      VELLOX_TRY(file_.read_exact_at(from, bytes));
      if (std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; })) {
        return true;
      }
    }
    return false;
  }

  // Why an old entry at pos_ whose data runs past the end of the file was
  // not cut short by a crash, or nothing: the bytes up to the end are its
  // whole data (they match its checksum), or intact entries follow it.
  Result<std::optional<std::string>> length_fault(const Header& h) {
    const uint64_t data_at = pos_ + kWalHeaderSize;
    std::vector<std::byte> present(static_cast<size_t>(length_ - data_at));
    VELLOX_TRY(file_.read_exact_at(data_at, present));
    if (!present.empty() && crc32(present) == h.checksum) {
      return std::optional<std::string>(fmt::format(
          "entry length {} runs past the end of the file, but the {} bytes there match its "
          "checksum",
          h.data_len, present.size()));
    }
    VELLOX_ASSIGN_OR_RETURN(auto intact_at, intact_entry_after(pos_ + 1));
    if (!intact_at) return std::optional<std::string>();
    return std::optional<std::string>(
        fmt::format("entry runs past the end of the file, but an intact entry follows at offset {}",
                    *intact_at));
  }

  // The offset of the first entry at or after `from` that is intact as a
  // whole and could follow the last intact timestamp, if any.
  Result<std::optional<uint64_t>> intact_entry_after(uint64_t from) {
    std::vector<std::byte> rest(static_cast<size_t>(length_ - from));
    VELLOX_TRY(file_.read_exact_at(from, rest));
    const uint64_t latest = last_timestamp_.value_or(0) + rest.size() / kWalHeaderSize + 1;
    for (size_t at = 0; at + kWalHeaderSize <= rest.size(); ++at) {
      HeaderBytes bytes;
      std::copy_n(rest.begin() + static_cast<ptrdiff_t>(at), kWalHeaderSize, bytes.begin());
      const Header h = parse_header(bytes);
      if (!is_known_wal_entry_type(h.type) || header_fault(bytes, h)) continue;
      if (last_timestamp_ && (h.timestamp <= *last_timestamp_ || h.timestamp > latest)) continue;
      if (h.data_len > rest.size() - at - kWalHeaderSize) continue;
      const auto data = std::span(rest).subspan(at + kWalHeaderSize, h.data_len);
      if (data_fault(static_cast<WalEntryType>(h.type), h.checksum, data)) continue;
      return std::optional<uint64_t>(from + at);
    }
    return std::optional<uint64_t>();
  }

  File& file_;
  const bool keep_entries_;
  uint64_t length_ = 0;
  WalScan scan_;
  uint64_t pos_ = 0;
  // The current write: where it starts, whether its last entry announced
  // more, its entries so far, and the first of them with a lost page.
  uint64_t write_start_ = 0;
  bool in_write_ = false;
  uint64_t write_entry_count_ = 0;
  std::vector<WalEntry> write_entries_;
  std::optional<uint64_t> hole_;
  std::optional<uint64_t> last_timestamp_;
};

}  // namespace

Result<WalScan> scan_wal(File& file, bool keep_entries) {
  return Scanner(file, keep_entries).run();
}

Error wal_damage_error(const std::string& path, const WalDamage& damage) {
  return Error(ErrorKind::Corruption,
               fmt::format("Write-ahead log {} is damaged at offset {}: {}; the files are left "
                           "as they are",
                           path, damage.offset, damage.reason));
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
