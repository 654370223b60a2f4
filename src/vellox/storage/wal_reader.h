// Reads a write-ahead log from the start.
//
// A crash while an entry is being appended leaves a torn tail: a header cut
// short, a header whose data is cut short, a last entry whose checksum fails,
// or zero bytes where the file grew before its data arrived. The reader drops
// a torn tail and reports where the intact log ends, so the writer can cut
// the tail off before appending. An entry whose checksum fails elsewhere is
// dropped and reading goes on; its neighbours are still framed correctly.
//
// Errors (ErrorKind::Corruption): a known entry type with a data_len above
// kMaxWalEntryDataLen ("WAL entry has suspicious data_len: {} bytes (max:
// {})"), and, under UnknownTypePolicy::kFail, an unknown entry type ("Unknown
// WAL entry type: {}"). Under kSkip an unknown entry is skipped whole, and
// one whose length is above the limit ends the log.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/storage/wal_entry.h"

namespace vellox {

enum class UnknownTypePolicy : uint8_t { kFail, kSkip };

struct WalScan {
  // Entries of known types whose checksum verifies, in file order (filled
  // only when asked for).
  std::vector<WalEntry> entries;
  // Where the intact log ends; everything after it is a torn tail.
  uint64_t valid_end = 0;
  uint64_t file_length = 0;
  // Entries (of any type) that lie before valid_end.
  uint64_t entry_count = 0;
  std::optional<uint64_t> max_timestamp;
  // Entries dropped because their checksum failed.
  uint64_t dropped_entries = 0;
};

Result<WalScan> scan_wal(File& file, UnknownTypePolicy policy, bool keep_entries);

// The entries to replay: those after the last Checkpoint entry (all of them
// when there is none), without the Checkpoint entries themselves.
std::vector<WalEntry> entries_after_checkpoint(std::vector<WalEntry> entries);

}  // namespace vellox
