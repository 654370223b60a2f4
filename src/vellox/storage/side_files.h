// Where a database's files are: the path an open resolves once, and which
// base name its side files (log, log meta file, vectors
// file, records snapshot, and later segments and text index) hang off.
//
// The same main file can be opened as "x" and as "x.vell", and side names
// are formed from the path as given, so the two spellings name different
// side files. One rule keeps them together: a new database uses the path it
// was opened with; an existing one uses whichever spelling already holds
// side files, so it is found whichever spelling opens it. Side files under
// both spellings are ambiguous and refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"

namespace vellox {

// The spelling of `p` that an open works with from then on: absolute, with
// the directories' symbolic links followed, so that a later change of the
// working directory or of a link cannot move the database. The last
// component keeps the user's spelling ("x" or "x.vell"), unless the main
// file is itself a symbolic link: then the link's target is the database,
// and its side files hang off the target's name.
//
// Refused with ErrorKind::InvalidArgument: a path whose last component names
// a directory ("", ".", "..", "dir/"); a main file with more than one hard
// link (each rewrite replaces the main file, which would split the names,
// leaving the others on a stale file with the lock gone); a main file that
// links to a file not named like one ("*.vell"); a main file name that is a
// symbolic link to a missing file. A missing directory is
// ErrorKind::Io, like any other file system refusal.
Result<std::string> resolve_database_path(FileSystem& fs, const std::string& p);

// The side-file names of a database whose side files hang off `base`.
std::vector<std::string> side_file_names(const std::string& base);

// The vectors files of every generation that exist beside `base`.
Result<std::vector<std::string>> existing_vectors_files(FileSystem& fs, const std::string& base);

// The other spelling of `p` that names the same main file ("x" for
// "x.vell" and the reverse), if there is one.
std::optional<std::string> other_spelling(const std::string& p);

// The base to use for the database opened as `p`. Fails with
// ErrorKind::InvalidArgument "Database files exist under both {} and {}"
// when both spellings hold side files.
Result<std::string> resolve_side_base(FileSystem& fs, const std::string& p);

}  // namespace vellox
