// Names of a persistent database's files, all derived from the path the user
// opened (`p`): side files append to `p` itself, not to the main file's name,
// so "db" uses db.vell, db.wal, ... while "db.vell" uses db.vell,
// db.vell.wal, ...
#pragma once

#include <cstdint>
#include <string>

namespace vellox {

// `p` when its last component has the extension "vell" (text after a dot
// that is not the component's first character), else `p` + ".vell".
std::string compute_vell_path(const std::string& p);
std::string compute_wal_path(const std::string& p);  // p + ".wal"
// The log's meta file: log name + ".meta".
std::string compute_wal_meta_path(const std::string& wal_path);
std::string compute_vecs_path(const std::string& p);  // p + ".vecs"
// The vectors file of a generation: a compaction writes the renumbered
// vectors to the next generation's file, which the main file then names.
// Generation 0 is compute_vecs_path(p); generation g > 0 adds "." + g.
std::string compute_vecs_path(const std::string& p, uint64_t generation);
std::string compute_records_path(const std::string& p);  // p + ".records"
std::string segments_dir_for(const std::string& p);      // p + ".segments"
// The text index directory of the database whose main file is `vell_path`:
// the main file's path without ".vell", joined with "text_index". Both
// spellings of a database ("x", "x.vell") name the same directory.
std::string text_index_dir_for(const std::string& vell_path);

}  // namespace vellox
