#include "vellox/store/open_store.h"

#include <filesystem>

#include "vellox/storage/file_names.h"

namespace vellox {
namespace {

Status check_file_path(const std::string& path) {
  if (path.empty()) return make_error(ErrorKind::InvalidValue, "Database path is empty");
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") {
    return make_error(ErrorKind::InvalidValue, "Database path '{}' names a directory", path);
  }
  return ok();
}

Result<VectorStore> build_in_memory(const VectorStoreOptions& options) {
  auto store = VectorStore::build_with_options(options);
  if (!store) {
    return make_error(ErrorKind::InvalidValue, "Failed to create store: {}",
                      store.error().message());
  }
  return store;
}

// An existing path that is neither the database's main file nor a
// directory (a directory lists; any other file does not).
bool is_other_file(const std::string& path, FileSystem& fs) {
  const Result<bool> exists = fs.exists(path);
  if (!exists || !*exists) return false;
  const Result<bool> main_exists = fs.exists(compute_vell_path(path));
  if (main_exists && *main_exists) return false;
  return !fs.list_dir(path).has_value();
}

}  // namespace

Result<OpenedStore> open_store(const std::string& path, const VectorStoreOptions& options,
                               FileSystem& fs) {
  if (path == kInMemoryPath) {
    VELLOX_ASSIGN_OR_RETURN(VectorStore store, build_in_memory(options));
    return OpenedStore{std::move(store)};
  }
  VELLOX_TRY(check_file_path(path));
  if (is_other_file(path, fs)) {
    VELLOX_ASSIGN_OR_RETURN(VectorStore store, build_in_memory(options));
    return OpenedStore{std::move(store), /*stands_in_for_other_file=*/true};
  }
  // An existing database keeps its stored settings; a new one is created
  // with exactly the settings asked for, durable before this returns.
  VELLOX_ASSIGN_OR_RETURN(VectorStore store, VectorStore::open_with_options(path, options, fs));
  return OpenedStore{std::move(store)};
}

}  // namespace vellox
