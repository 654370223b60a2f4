// Where open() finds a store: ":memory:" names one that lives only in
// memory; any other path names a persistent database (its main file is
// compute_vell_path(path)), created when that file does not exist.
#pragma once

#include <string>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/store/options.h"
#include "vellox/store/vector_store.h"

namespace vellox {

inline constexpr const char* kInMemoryPath = ":memory:";

struct OpenedStore {
  VectorStore store;
  // The path names an existing file that is not a database (and not a
  // directory): the store opened in its place lives only in memory, and
  // nothing is written to that file.
  bool stands_in_for_other_file = false;
};

// Fails with InvalidValue on an empty path and on one whose last component
// names a directory ("dir/", ".", ".."): such a path would only create
// hidden files such as "dir/.vell". (A name that happens to be a
// directory, "dir", gets "dir.vell" beside it.) Opening reads files: call
// it without holding locks others wait for.
Result<OpenedStore> open_store(const std::string& path, const VectorStoreOptions& options,
                               FileSystem& fs = posix_fs());

}  // namespace vellox
