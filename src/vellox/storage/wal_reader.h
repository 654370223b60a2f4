// Reads a write-ahead log from the start and tells a torn tail from damage.
//
// A power loss while a write is being appended leaves a torn tail: the file
// ends early (inside a header, inside data, or after an entry that announced
// more entries of its write), or pages of the write never reached the disk
// and read as zeros, in any order, so intact entries of that write may lie
// behind the hole. The reader drops a torn tail whole, back to the end of the
// last complete write, and reports where that is so the writer can cut the
// tail off before appending.
//
// Anything else is damage: an entry whose header check, data checksum,
// payload or timestamp is wrong although no page of it reads as zeros, even
// at the end of the log; an entry with a hole that a later write follows; a
// valid header of an unknown type (a newer writer's entry) or of an
// oversized length. Damage is reported, never dropped: dropping it would
// lose acknowledged writes behind it, and skipping it would replay a state
// that never existed.
//
// What stays ambiguous: bit rot inside the last write of the log that also
// holds a genuine page of zeros reads as a torn tail and that write is
// dropped. Old entries have no header check: a raised timestamp in the last
// of them goes unnoticed (it only raises the next timestamp handed out), and
// a torn batch of old entries with a hole reads as damage. A lost page is
// recognised as a whole 4 KiB page of zeros (or the part of one inside the
// last write): a device that loses less than a page at a time, or a file
// system that shows stale bytes rather than zeros where an append was lost,
// leaves tails that read as damage, which fails the open rather than losing
// anything.
//
// Scanning is linear in the file's size; the extra reads that judge a
// damaged entry happen once per scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/storage/wal_entry.h"

namespace vellox {

struct WalDamage {
  uint64_t offset = 0;  // where the damaged entry starts
  std::string reason;
};

struct WalScan {
  // The entries before intact_end, in file order (filled only when asked
  // for).
  std::vector<WalEntry> entries;
  // The end of the last complete, intact write before a torn tail or the
  // damage; the file's length when the log is whole.
  uint64_t intact_end = 0;
  uint64_t file_length = 0;
  // Entries before intact_end, and the largest timestamp among them.
  uint64_t entry_count = 0;
  std::optional<uint64_t> max_timestamp;
  // Set when the log is damaged: it must then be neither cut nor appended
  // to, and the entries above are only those before the damaged write.
  std::optional<WalDamage> damage;
};

// Fails only when the file cannot be read.
Result<WalScan> scan_wal(File& file, bool keep_entries);

// The error (ErrorKind::Corruption) for a damaged log at `path`.
Error wal_damage_error(const std::string& path, const WalDamage& damage);

// The entries to replay: those after the last Checkpoint entry (all of them
// when there is none), without the Checkpoint entries themselves.
std::vector<WalEntry> entries_after_checkpoint(std::vector<WalEntry> entries);

}  // namespace vellox
