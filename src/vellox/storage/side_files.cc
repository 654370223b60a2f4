#include "vellox/storage/side_files.h"

#include "vellox/storage/file_names.h"

namespace vellox {
namespace {

constexpr std::string_view kVellExtension = ".vell";

Result<bool> any_exists(FileSystem& fs, const std::string& base) {
  for (const std::string& name : side_file_names(base)) {
    VELLOX_ASSIGN_OR_RETURN(const bool found, fs.exists(name));
    if (found) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> side_file_names(const std::string& base) {
  const std::string wal = compute_wal_path(base);
  return {wal, compute_wal_meta_path(wal), compute_vecs_path(base), compute_records_path(base),
          segments_dir_for(base)};
}

std::optional<std::string> other_spelling(const std::string& p) {
  const std::string main = compute_vell_path(p);
  if (main != p) return main;
  if (!p.ends_with(kVellExtension)) return std::nullopt;
  std::string stripped = p.substr(0, p.size() - kVellExtension.size());
  if (compute_vell_path(stripped) != main) return std::nullopt;
  return stripped;
}

Result<std::string> resolve_side_base(FileSystem& fs, const std::string& p) {
  const auto other = other_spelling(p);
  if (!other) return p;
  VELLOX_ASSIGN_OR_RETURN(const bool here, any_exists(fs, p));
  VELLOX_ASSIGN_OR_RETURN(const bool there, any_exists(fs, *other));
  if (here && there) {
    return make_error(ErrorKind::InvalidArgument, "Database files exist under both {} and {}", p,
                      *other);
  }
  return there ? *other : p;
}

}  // namespace vellox
