// Reading a database that refuses to open, for `python -m vellox check` and
// `python -m vellox recover`.
//
// Opening refuses a database whose files do not verify, and leaves them as
// they are so nothing more is lost. These tools take it from there: `check`
// verifies every file and says what is damaged; `recover` gathers every
// record that still verifies (the main file's records and vectors, a records
// snapshot taken on top of it, the intact log entries up to the first
// damage) and writes them into a new database, listing what it had to leave
// out. Neither changes a byte of the database it reads; both hold its lock
// while they read, so no owner writes meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"

namespace vellox {

enum class FileState : uint8_t {
  kOk,
  kMissing,  // needed by the committed state, or holding data the state lost
  kDamaged,  // its bytes do not verify
  kStale,    // verifies but is older than the main file; ignored by open
  kTorn,     // the log ends in a write that never completed; open drops it
};

const char* file_state_name(FileState state);

struct FileReport {
  std::string path;
  FileState state = FileState::kOk;
  std::string detail;
};

struct CheckReport {
  std::vector<FileReport> files;
  // True when every file verifies (stale files and a torn log tail are what
  // open expects to find after a crash, so they count as sound).
  bool sound() const;
};

struct RecoverReport {
  std::vector<FileReport> files;
  size_t records = 0;                 // written into the new database
  std::vector<std::string> left_out;  // what could not be carried over
};

// Verifies every file of the database opened as `path`.
Result<CheckReport> check_database(FileSystem& fs, const std::string& path);

// Writes every record of `path` that still verifies into a new database at
// `new_path`, which must not exist yet.
Result<RecoverReport> recover_database(FileSystem& fs, const std::string& path,
                                       const std::string& new_path);

}  // namespace vellox
