/*
 * Derives each file and directory name of a database from one path by appending fixed suffixes.
 * Only compute_vell_path and text_index_dir_for look inside the path, and only the vectors file
 * name also varies, with a generation number.
 */
#include "vellox/storage/file_names.h"

#include <fmt/format.h>

namespace vellox {

std::string compute_vell_path(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  const size_t dot = last.find_last_of('.');
  // A dot at the start of the component is no extension. So "dir/.vell" gets ".vell" appended,
  // while "dir/a.vell" comes back unchanged.
  if (dot != std::string_view::npos && dot != 0 && last.substr(dot + 1) == "vell") return p;
  return p + ".vell";
}

std::string compute_wal_path(const std::string& p) { return p + ".wal"; }
std::string compute_wal_meta_path(const std::string& wal_path) { return wal_path + ".meta"; }
std::string compute_vecs_path(const std::string& p) { return p + ".vecs"; }
std::string compute_vecs_path(const std::string& p, uint64_t generation) {
  // Generation 3 of "db" is "db.vecs.3".
  return generation == 0 ? compute_vecs_path(p)
                         : fmt::format("{}.{}", compute_vecs_path(p), generation);
}
std::string compute_records_path(const std::string& p) { return p + ".records"; }
std::string segments_dir_for(const std::string& p) { return p + ".segments"; }

std::string text_index_dir_for(const std::string& vell_path) {
  constexpr std::string_view kExtension = ".vell";
  std::string_view stem = vell_path;
  if (stem.ends_with(kExtension)) stem.remove_suffix(kExtension.size());
  return std::string(stem) + "/text_index";
}

}  // namespace vellox
