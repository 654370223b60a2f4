/*
 * Resolves the path an open works with and the base its side files hang off, and lists those
 * files. resolve_database_path canonicalizes the directory, then checks the main file's existence,
 * hard links and symbolic link target. resolve_side_base chooses between a path and the other
 * spelling from other_spelling by probing each for side files with any_exists.
 * existing_vectors_files scans the directory for the names compute_vecs_path produces for any
 * generation.
 */
#include "vellox/storage/side_files.h"

#include <algorithm>

#include "vellox/storage/file_names.h"

namespace vellox {
namespace {

constexpr std::string_view kVellExtension = ".vell";

// Stops at the first side file found; a file system error on any probe fails the whole check.
Result<bool> any_exists(FileSystem& fs, const std::string& base) {
  for (const std::string& name : side_file_names(base)) {
    VELLOX_ASSIGN_OR_RETURN(const bool found, fs.exists(name));
    if (found) return true;
  }
  return false;
}

std::string_view last_component(std::string_view p) {
  const size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : fmt::format("{}/{}", dir, name);
}

}  // namespace

Result<std::string> resolve_database_path(FileSystem& fs, const std::string& p) {
  const std::string_view name = last_component(p);
  // An empty last component comes from a trailing slash, as in "dir/".
  if (name.empty() || name == "." || name == "..") {
    return make_error(ErrorKind::InvalidArgument, "Database path '{}' names a directory", p);
  }
  // Only the directory is resolved here. The last component keeps the user's spelling, so "x" and
  // "x.vell" stay distinct.
  const std::string dir = parent_dir(p);
  auto real_dir = fs.real_path(dir);
  if (!real_dir) {
    // A missing directory is a refusal like any other, not a missing record.
    Error refused(ErrorKind::Io, real_dir.error().message());
    return fail(std::move(refused).context(
        fmt::format("Cannot open database {}: no usable directory {}", p, dir)));
  }
  const std::string spelled = join(*real_dir, name);
  const std::string spelled_main = compute_vell_path(spelled);
  VELLOX_ASSIGN_OR_RETURN(const bool exists, fs.exists(spelled_main));
  if (!exists) {
    // A name that is listed but does not exist is a link to a missing file:
    // creating through it would name the side files after the link.
    VELLOX_ASSIGN_OR_RETURN(const std::vector<std::string> names, fs.list_dir(*real_dir));
    // binary_search requires the names from list_dir to be in sorted order.
    if (std::binary_search(names.begin(), names.end(), last_component(spelled_main))) {
      return make_error(ErrorKind::InvalidArgument, "{} is a symbolic link to a missing file",
                        spelled_main);
    }
    // A new database keeps the spelling as given, now under the resolved directory.
    return spelled;
  }
  VELLOX_ASSIGN_OR_RETURN(const std::string real_main, fs.real_path(spelled_main));
  VELLOX_ASSIGN_OR_RETURN(const uint64_t links, fs.link_count(real_main));
  // The count is taken on the resolved target, so a symbolic link to a file with two names is
  // refused as well.
  if (links > 1) {
    return make_error(ErrorKind::InvalidArgument,
                      "Database file {} has {} hard links; a database's main file must have "
                      "exactly one name",
                      real_main, links);
  }
  // Equal paths mean the main file is not itself a symbolic link.
  if (real_main == spelled_main) return spelled;
  // compute_vell_path returns its input only for a "*.vell" name, so a link to "data.bin" is
  // refused here.
  if (compute_vell_path(real_main) != real_main) {
    return make_error(ErrorKind::InvalidArgument,
                      "{} links to {}, which is not named like a database's main file (*.vell)",
                      spelled_main, real_main);
  }
  // Earlier versions named the side files after the link: a log there may
  // hold acknowledged writes that the target's side files lack.
  for (const std::string& base : {spelled, compute_vell_path(spelled)}) {
    // Both spellings of the link are probed: "x" and "x.vell" for a link opened as either.
    VELLOX_ASSIGN_OR_RETURN(const bool beside_link, any_exists(fs, base));
    if (beside_link) {
      return make_error(ErrorKind::InvalidArgument,
                        "{} links to {}, but database files are named after the link ({}.*): "
                        "rename them after the target, or open the target directly",
                        spelled_main, real_main, base);
    }
  }
  // The target becomes the path, so from here on its name is the base of the side files.
  return real_main;
}

std::vector<std::string> side_file_names(const std::string& base) {
  const std::string wal = compute_wal_path(base);
  // For base "db": db.wal, db.wal.meta, db.vecs, db.records and db.segments.
  return {wal, compute_wal_meta_path(wal), compute_vecs_path(base), compute_records_path(base),
          segments_dir_for(base)};
}

Result<std::vector<std::string>> existing_vectors_files(FileSystem& fs, const std::string& base) {
  const std::string first = compute_vecs_path(base);
  const std::string_view name = last_component(first);
  const std::string dir = parent_dir(first);
  VELLOX_ASSIGN_OR_RETURN(const std::vector<std::string> names, fs.list_dir(dir));
  std::vector<std::string> found;
  for (const std::string& listed : names) {
    const std::string_view candidate = listed;
    if (!candidate.starts_with(name)) continue;
    const std::string_view rest = candidate.substr(name.size());
    // A generation suffix is a dot and digits with no leading zero, which is what
    // compute_vecs_path writes for g > 0. "db.vecs.12" matches, but "db.vecs.0", "db.vecs.012" and
    // "db.vecs." do not.
    const bool generation =
        rest.size() > 1 && rest[0] == '.' && rest[1] != '0' &&
        std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    // An empty rest is the unsuffixed file of generation 0.
    if (rest.empty() || generation) found.push_back(join(dir, listed));
  }
  return found;
}

std::optional<std::string> other_spelling(const std::string& p) {
  const std::string main = compute_vell_path(p);
  // `p` lacks the extension, so its other spelling is `p` + ".vell".
  if (main != p) return main;
  if (!p.ends_with(kVellExtension)) return std::nullopt;
  std::string stripped = p.substr(0, p.size() - kVellExtension.size());
  // Stripping must lead back to the same main file. "x.vell.vell" stripped is "x.vell", which is
  // its own main file, so it has no other spelling.
  if (compute_vell_path(stripped) != main) return std::nullopt;
  return stripped;
}

Result<std::string> resolve_side_base(FileSystem& fs, const std::string& p) {
  const auto other = other_spelling(p);
  // A path with no other spelling is its own base, whatever exists on disk.
  if (!other) return p;
  VELLOX_ASSIGN_OR_RETURN(const bool here, any_exists(fs, p));
  VELLOX_ASSIGN_OR_RETURN(const bool there, any_exists(fs, *other));
  if (here && there) {
    return make_error(ErrorKind::InvalidArgument, "Database files exist under both {} and {}", p,
                      *other);
  }
  // When neither spelling holds side files, the path as given wins, so a new database takes the
  // user's spelling.
  return there ? *other : p;
}

}  // namespace vellox
