// The databases this process has open, by the identity (device, inode) of
// their live main file.
//
// The main file's lock keeps other processes out, but where locks belong to
// the process rather than to the open file (network file systems) it would
// let a second open in the same process through, and dropping that second
// open's descriptor would release the first one's lock. So an open consults
// this table before it opens the file at all.
//
// A rewrite replaces the main file, so the claim moves to each new file. A
// forked child starts with an empty table.
// The file system is part of the key: two in-memory file systems number
// their files independently.
#pragma once

#include "vellox/common/fs.h"
#include "vellox/common/result.h"

namespace vellox {

class OpenDatabaseClaim {
 public:
  OpenDatabaseClaim() = default;
  OpenDatabaseClaim(OpenDatabaseClaim&& other) noexcept;
  OpenDatabaseClaim& operator=(OpenDatabaseClaim&& other) noexcept;
  ~OpenDatabaseClaim();

  // Whether some claim in this process holds `file` on `fs`.
  static bool is_claimed(const FileSystem& fs, const FileIdentity& file);
  // Claims `file` on `fs`; fails with ErrorKind::Locked when it is claimed.
  static Result<OpenDatabaseClaim> claim(const FileSystem& fs, const FileIdentity& file);

  // Moves this claim to `file`, the file that replaced the claimed one.
  void move_to(const FileIdentity& file);

 private:
  OpenDatabaseClaim(const FileSystem& fs, const FileIdentity& file) : fs_(&fs), file_(file) {}
  void release();

  const FileSystem* fs_ = nullptr;  // null when nothing is claimed
  FileIdentity file_;
};

}  // namespace vellox
