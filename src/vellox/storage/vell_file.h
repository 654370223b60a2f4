// VellFile owns an open main file: it creates, validates and rewrites it,
// and holds the exclusive lock that makes this process the database's only
// owner.
//
// The file is never changed in place. A rewrite builds a complete new file
// under the temporary name (main name + ".tmp"), syncs it, locks it, renames
// it over the main file and syncs the directory; the previous file's handle
// (and its lock) is dropped only after the new file is locked under the live
// name, so the live file is always locked by its owner. At every moment the
// file on disk is one complete, self-validating file. The process's table of
// open databases (open_databases.h) follows the live file the same way.
//
// The write-ahead log, vectors file and records snapshot are separate
// objects; their owner orders the steps between them (a rewrite must be
// durable before the log is marked or truncated; see rewrite()).
//
// Not thread-safe: the owner serializes all calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vellox/common/fs.h"
#include "vellox/common/result.h"
#include "vellox/storage/open_databases.h"
#include "vellox/storage/vell_format.h"
#include "vellox/storage/vell_manifest.h"

namespace vellox {

// Settings a new main file starts with. They are written into the header and
// the configuration at creation, so a new database's settings are durable as
// soon as it exists.
struct VellSettings {
  uint32_t dimensions = 0;
  Metric metric = Metric::L2;
  uint32_t hnsw_m = 16;
  uint32_t hnsw_ef_construction = 100;
  uint32_t hnsw_ef_search = 100;
  bool quantized = false;  // SQ8
};

// What a rewrite stores besides the configuration and the header.
struct VellContents {
  // Record directory and auxiliary blobs. `nodes`, `prev_manifest` and
  // `config` are filled in by the rewrite.
  VellManifest manifest;
  uint64_t live_count = 0;
  std::optional<std::span<const std::byte>> hnsw_bytes;
  std::optional<std::span<const std::byte>> multivec_bytes;
};

class VellFile {
 public:
  // Opens the main file at `vell_path`, creating and initializing it with
  // `settings` when it is missing or empty (an empty file is what a crash in
  // the middle of a creation leaves). The lock is taken before the file is
  // examined or written, so two processes racing to create the same database
  // end with one owner and one "Database is locked by another process".
  // `*created` tells which happened. `may_create`, when given, is asked
  // under the lock before a missing or empty file is initialized; its error
  // is returned and the file is left as it was found (empty).
  static Result<VellFile> open_or_create(FileSystem& fs, const std::string& vell_path,
                                         const VellSettings& settings, bool* created = nullptr,
                                         const std::function<Status()>& may_create = {});
  // Opens an existing main file; a missing one is ErrorKind::NotFound.
  static Result<VellFile> open(FileSystem& fs, const std::string& vell_path);

  VellFile(VellFile&&) noexcept = default;
  VellFile& operator=(VellFile&&) noexcept = default;

  const std::string& path() const { return path_; }
  const VellHeader& header() const { return header_; }
  // The manifest of the file as opened. Its record directory (ids, deleted
  // slots, metadata, the metadata index and the edges) is there for the owner to load
  // once, until release_record_directory(); a rewrite keeps none, since every
  // rewrite is given a fresh directory.
  const VellManifest& manifest() const { return manifest_; }
  void release_record_directory();
  // The configuration as it will be written by the next rewrite.
  const std::map<std::string, uint64_t>& config() const { return config_; }
  std::optional<uint64_t> get_config(const std::string& key) const;
  void put_config(const std::string& key, uint64_t value);
  // Generation of the file on disk (kConfigCheckpointSequence).
  uint64_t checkpoint_sequence() const;

  void set_dimensions(uint32_t dimensions) { header_.dimensions = dimensions; }
  void set_hnsw_params(uint32_t m, uint32_t ef_construction, uint32_t ef_search);
  void set_metric(Metric metric) { header_.metric = metric; }
  void put_quantization_mode();
  bool is_quantized() const;

  // The first segment of `type` lying wholly inside the file, if any.
  std::optional<NodeLocation> find_segment(SegmentType type) const;
  // Reads a segment's bytes; fails with ErrorKind::Corruption when the
  // location does not lie inside the file.
  Result<ByteBuffer> read_segment(const NodeLocation& location);

  // Replaces the main file with one holding `contents`, the in-memory header
  // and configuration (with "count", "dimensions", the HNSW parameters and
  // "metric" refreshed, and the checkpoint sequence advanced).
  //
  // On success the new file is durable (renamed and directory synced) and
  // this object describes it; only then may the owner mark or truncate the
  // log. On failure before the rename the previous file is untouched and
  // still locked. A failed directory sync after the rename is returned as an
  // error although the new file is live (and locked, and described here):
  // its name may not survive a power loss, so the log must be kept.
  Status rewrite(const VellContents& contents);

 private:
  VellFile(FileSystem& fs, std::string path) : fs_(&fs), path_(std::move(path)) {}

  // Opens and locks the live file at path_ into file_ and claims it for
  // this process (open_databases.h).
  Status open_locked(OpenMode mode);
  Status load();
  Status write_new(const VellManifest& manifest, std::optional<std::span<const std::byte>> hnsw,
                   std::optional<std::span<const std::byte>> multivec, bool fresh);
  void refresh_config_from_header(uint64_t live_count);

  FileSystem* fs_;
  std::string path_;
  // Declared before the file, so released after it is closed.
  OpenDatabaseClaim claim_;
  std::unique_ptr<File> file_;  // open read-write, holding the lock
  uint64_t file_length_ = 0;
  VellHeader header_;
  VellManifest manifest_;
  std::map<std::string, uint64_t> config_;
};

}  // namespace vellox
