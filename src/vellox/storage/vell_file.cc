/*
 * Owns the main file through a three-step cycle. First, open_locked takes an exclusive lock on
 * whichever file carries the name now and claims it in the process's table of open databases.
 * Next, load validates magic, footer, header page and the CRC-checked manifest, then lays the
 * manifest's configuration over the decoded header. Later, rewrite or the creation path hands the
 * in-memory header and config_ to write_new, which lays out the file and installs it through
 * replace_file. config_ is what the next write records, while manifest_, header_ and file_length_
 * describe the file that currently has the name.
 */
#include "vellox/storage/vell_file.h"

#include <array>
#include <utility>

#include "vellox/common/crc32.h"
#include "vellox/common/little_endian.h"
#include "vellox/storage/vell_config.h"

namespace vellox {
namespace {

// How often open retries when the name moved to a newer file between opening
// and locking. The owner keeps the live file locked at all times, so a retry
// either finds it locked or finds a settled file.
constexpr int kLockAttempts = 8;

// Wraps a fixed message as an ErrorKind::Corruption failure, for the footer and manifest bounds
// checks in load.
std::unexpected<Error> corrupt(const char* message) {
  return fail(Error(ErrorKind::Corruption, message));
}

// A configuration value that fits a 32-bit header field.
std::optional<uint32_t> config_u32(const std::map<std::string, uint64_t>& config, const char* key) {
  // A missing key and a value above UINT32_MAX both give nullopt, so load keeps the header page's
  // field; for example, dimensions = 5000000000 is ignored.
  auto it = config.find(key);
  if (it == config.end() || it->second > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(it->second);
}

}  // namespace

Status VellFile::open_locked(OpenMode mode) {
  FileSystem& fs = *fs_;
  const std::string& path = path_;
  // A second open of a database this process already holds reports Locked with the same context as
  // a lock held by another process.
  auto already_open = [&] {
    return fail(Error(ErrorKind::Locked, fmt::format("{} is already open in this process", path))
                    .context(kVellLocked));
  };
  // Asked before the file is opened: closing a descriptor of a file this
  // process has locked may release that lock where locks are per process.
  if (auto before = fs.identity(path); before && OpenDatabaseClaim::is_claimed(fs, *before)) {
    return already_open();
  }
  // Each attempt opens the name afresh. If an owner renamed a newer file over it between the open
  // and the lock, the loop retries on that newer file. After kLockAttempts mismatches it gives up
  // with Locked.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    VELLOX_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(path, mode));
    // A Locked failure gets the kVellLocked context; any other lock error is returned unchanged.
    Status locked = file->lock_exclusive();
    if (!locked) {
      if (locked.error().kind() == ErrorKind::Locked) {
        return fail(std::move(locked).error().context(kVellLocked));
      }
      return fail(std::move(locked).error());
    }
    // The lock only counts if it is on the file that has the name now: an
    // owner may have renamed a newer file over it since we opened it.
    VELLOX_ASSIGN_OR_RETURN(const FileIdentity mine, file->identity());
    auto live = fs.identity(path);
    if (live && *live == mine) {
      // The claim can still fail here although the check before the loop passed; that case is
      // reported the same way.
      auto claim = OpenDatabaseClaim::claim(fs, mine);
      if (!claim) return already_open();
      claim_ = std::move(*claim);
      file_ = std::move(file);
      return ok();
    }
    // NotFound means the name was briefly absent, which counts as a mismatch and retries; any
    // other lookup error ends the open.
    if (!live && live.error().kind() != ErrorKind::NotFound) return fail(std::move(live).error());
  }
  return make_error(ErrorKind::Locked, kVellLocked);
}

Result<VellFile> VellFile::open(FileSystem& fs, const std::string& vell_path) {
  VellFile vell(fs, vell_path);
  // kReadWrite does not create, so a missing file fails here; load then rejects anything that is
  // not a valid main file.
  VELLOX_TRY(vell.open_locked(OpenMode::kReadWrite));
  VELLOX_TRY(vell.load());
  return vell;
}

Result<VellFile> VellFile::open_or_create(FileSystem& fs, const std::string& vell_path,
                                          const VellSettings& settings, bool* created,
                                          const std::function<Status()>& may_create) {
  VellFile vell(fs, vell_path);
  // kCreate makes a missing file exist, so length 0 covers both a missing file and one left empty
  // by an interrupted creation.
  VELLOX_TRY(vell.open_locked(OpenMode::kCreate));
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, vell.file_->size());
  if (created != nullptr) *created = length == 0;
  if (length != 0) {
    VELLOX_TRY(vell.load());
    return vell;
  }
  // Runs under the lock before anything is written; if it fails, the file stays empty and the next
  // open_or_create tries again.
  if (may_create) VELLOX_TRY(may_create());
  vell.header_.dimensions = settings.dimensions;
  vell.header_.metric = settings.metric;
  vell.set_hnsw_params(settings.hnsw_m, settings.hnsw_ef_construction, settings.hnsw_ef_search);
  if (settings.quantized) vell.put_quantization_mode();
  // Copies the settings into config_ with count 0, so the first manifest already records them.
  vell.refresh_config_from_header(0);
  vell.config_[kConfigCheckpointSequence] = 1;
  // A fresh file has no segments, so its manifest sits right after the 4096-byte header page.
  VELLOX_TRY(vell.write_new(VellManifest{}, std::nullopt, std::nullopt, /*fresh=*/true));
  return vell;
}

Status VellFile::load() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, file_->size());
  // Every main file this system writes starts with the magic, so a file
  // without it is some other file and not a damaged database.
  std::array<std::byte, kVellMagic.size()> magic{};
  // A file shorter than the 4-byte magic is reported as not a database rather than as damaged.
  if (length >= magic.size()) VELLOX_TRY(file_->read_exact_at(0, magic));
  if (length < magic.size() || magic != kVellMagic) {
    return make_error(ErrorKind::Corruption, "{} is not a vellox database", path_);
  }
  // Anything shorter than header page plus footer (4160 bytes) cannot hold a footer.
  if (length < kVellHeaderSize + kVellFooterSize) return corrupt(kVellBadFooter);

  std::array<std::byte, kVellFooterSize> footer_bytes;
  VELLOX_TRY(file_->read_exact_at(length - kVellFooterSize, footer_bytes));
  VELLOX_ASSIGN_OR_RETURN(const VellFooter footer, decode_vell_footer(footer_bytes));
  std::array<std::byte, kVellHeaderSize> page;
  VELLOX_TRY(file_->read_exact_at(0, page));
  VELLOX_ASSIGN_OR_RETURN(VellHeader header, decode_vell_header(page));

  const uint64_t offset = footer.manifest_offset;
  // Both additions are checked against UINT64_MAX before they are made, so a garbage offset or
  // length cannot wrap around and pass the bounds test.
  if (offset > UINT64_MAX - kManifestHeaderSize) return corrupt(kVellManifestOffsetOverflow);
  if (offset + kManifestHeaderSize > length) return corrupt(kVellManifestHeaderOutOfBounds);
  std::array<std::byte, kManifestHeaderSize> manifest_header;
  VELLOX_TRY(file_->read_exact_at(offset, manifest_header));
  const uint32_t manifest_length = load_le_at<uint32_t>(manifest_header, 0);
  const uint32_t manifest_crc = load_le_at<uint32_t>(manifest_header, 4);
  const uint64_t data_offset = offset + kManifestHeaderSize;
  if (data_offset > UINT64_MAX - manifest_length) return corrupt(kVellManifestLengthOverflow);
  if (data_offset + manifest_length > length) return corrupt(kVellManifestDataOutOfBounds);

  // Bounded by the file's length, checked above.
  ByteBuffer manifest_bytes(manifest_length);
  VELLOX_TRY(file_->read_exact_at(data_offset, manifest_bytes));
  // The CRC covers only the manifest bytes; the header page is checked solely by its magic.
  if (crc32(manifest_bytes) != manifest_crc) return corrupt(kVellManifestCrcMismatch);
  auto manifest = decode_manifest(manifest_bytes);
  if (!manifest) {
    return make_error(ErrorKind::Corruption, "Failed to decode manifest: {}",
                      manifest.error().message());
  }

  // Configuration entries are newer than the header page, which is written
  // one rewrite behind.
  const auto& config = manifest->config;
  // count is u64 in the header, so it is taken with no width limit; the u32 fields go through
  // config_u32.
  if (auto it = config.find(kConfigCount); it != config.end()) header.count = it->second;
  if (auto v = config_u32(config, kConfigDimensions)) header.dimensions = *v;
  if (auto v = config_u32(config, kConfigHnswM)) header.hnsw_m = *v;
  if (auto v = config_u32(config, kConfigHnswEfConstruction)) header.hnsw_ef_construction = *v;
  if (auto v = config_u32(config, kConfigHnswEfSearch)) header.hnsw_ef_search = *v;
  // A metric value above 255 reads as L2; smaller values go through metric_from_byte.
  if (auto it = config.find(kConfigMetric); it != config.end()) {
    header.metric =
        it->second <= UINT8_MAX ? metric_from_byte(static_cast<uint8_t>(it->second)) : Metric::L2;
  }

  // Members change only after every check has passed, so a failed load leaves the object as it
  // was.
  header_ = header;
  config_ = config;
  manifest_ = std::move(*manifest);
  file_length_ = length;
  return ok();
}

std::optional<uint64_t> VellFile::get_config(const std::string& key) const {
  auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

void VellFile::put_config(const std::string& key, uint64_t value) { config_[key] = value; }

// Reads the config of the file on disk, not config_, so put_config cannot change the generation.
// The result is 0 when the key is absent.
uint64_t VellFile::checkpoint_sequence() const {
  auto it = manifest_.config.find(kConfigCheckpointSequence);
  return it == manifest_.config.end() ? 0 : it->second;
}

// Keeps nodes and config, which find_segment, read_segment and checkpoint_sequence still use.
void VellFile::release_record_directory() {
  manifest_.id_to_index.clear();
  manifest_.index_to_id.clear();
  manifest_.metadata.clear();
  manifest_.deleted = Bitmap();
  manifest_.metadata_index.reset();
  manifest_.edge_store_bytes.reset();
}

void VellFile::set_hnsw_params(uint32_t m, uint32_t ef_construction, uint32_t ef_search) {
  header_.hnsw_m = m;
  header_.hnsw_ef_construction = ef_construction;
  header_.hnsw_ef_search = ef_search;
}

// Sets both the config and the header, but is_quantized consults only the config.
void VellFile::put_quantization_mode() {
  config_[kConfigQuantization] = 1;
  header_.quantization = QuantizationCode::Sq8;
}

bool VellFile::is_quantized() const { return get_config(kConfigQuantization) == 1u; }

// offset is checked first, so file_length_ - offset cannot underflow. A node past the end is
// skipped, and the search moves on to a later node of the same type.
std::optional<NodeLocation> VellFile::find_segment(SegmentType type) const {
  for (const NodeLocation& node : manifest_.nodes) {
    if (node.segment_type == type && node.offset <= file_length_ &&
        node.length <= file_length_ - node.offset) {
      return node;
    }
  }
  return std::nullopt;
}

Result<ByteBuffer> VellFile::read_segment(const NodeLocation& location) {
  if (location.offset > file_length_ || location.length > file_length_ - location.offset) {
    return make_error(ErrorKind::Corruption,
                      "Segment at offset {} with length {} lies outside the file ({} bytes)",
                      location.offset, location.length, file_length_);
  }
  ByteBuffer bytes(location.length);
  VELLOX_TRY(file_->read_exact_at(location.offset, bytes));
  return bytes;
}

// Every other field flows from the header into config_. This lets set_dimensions, set_metric and
// set_hnsw_params reach the next manifest.
void VellFile::refresh_config_from_header(uint64_t live_count) {
  header_.count = live_count;
  config_[kConfigCount] = live_count;
  config_[kConfigDimensions] = header_.dimensions;
  config_[kConfigHnswM] = header_.hnsw_m;
  config_[kConfigHnswEfConstruction] = header_.hnsw_ef_construction;
  config_[kConfigHnswEfSearch] = header_.hnsw_ef_search;
  config_[kConfigMetric] = static_cast<uint8_t>(header_.metric);
}

Status VellFile::rewrite(const VellContents& contents) {
  refresh_config_from_header(contents.live_count);
  // The sequence is derived from the file on disk, so a failed rewrite that is retried writes the
  // same number again. For example, on-disk sequence 4 gives 5 on every attempt until one
  // succeeds.
  config_[kConfigCheckpointSequence] = checkpoint_sequence() + 1;
  return write_new(contents.manifest, contents.hnsw_bytes, contents.multivec_bytes,
                   /*fresh=*/false);
}

Status VellFile::write_new(const VellManifest& base, std::optional<std::span<const std::byte>> hnsw,
                           std::optional<std::span<const std::byte>> multivec, bool fresh) {
  // The writer computes nodes and config itself, so whatever the caller put there is discarded.
  VellManifest manifest = base;
  manifest.nodes.clear();
  manifest.prev_manifest.reset();
  manifest.config = config_;

  struct Placed {
    uint64_t offset;
    std::span<const std::byte> bytes;
  };
  std::vector<Placed> segments;
  // Segments start at align_to_page(4096) = 8192. For example, 10000 hnsw bytes occupy
  // 8192..18192, and the multivectors then start at 24576.
  uint64_t end = kVellHeaderSize;
  auto place = [&](std::optional<std::span<const std::byte>> bytes, SegmentType type) -> Status {
    if (!bytes) return ok();
    // The length is recorded as u32 in the NodeLocation, hence the limit.
    if (bytes->size() > kMaxSegmentLength)
      return make_error(ErrorKind::InvalidArgument, kVellSegmentTooLong);
    const uint64_t offset = align_to_page(end);
    manifest.nodes.push_back({offset, static_cast<uint32_t>(bytes->size()), type});
    segments.push_back({offset, *bytes});
    end = offset + bytes->size();
    return ok();
  };
  VELLOX_TRY(place(hnsw, SegmentType::IndexMetadata));
  VELLOX_TRY(place(multivec, SegmentType::MultiVectors));

  const ByteBuffer manifest_bytes = encode_manifest(manifest);
  if (manifest_bytes.size() > UINT32_MAX) {
    return make_error(ErrorKind::InvalidArgument, "Manifest exceeds u32::MAX bytes ({} bytes)",
                      manifest_bytes.size());
  }
  // Without segments, end is 4096, so a non-fresh rewrite places the manifest at 8192.
  const uint64_t manifest_offset = fresh ? kVellHeaderSize : align_to_page(end);
  std::array<std::byte, kManifestHeaderSize> manifest_header;
  store_le_at<uint32_t>(manifest_header, 0, static_cast<uint32_t>(manifest_bytes.size()));
  store_le_at<uint32_t>(manifest_header, 4, crc32(manifest_bytes));
  // The footer's total_len is its own offset, and the file ends 64 bytes later, which is what
  // file_length_ becomes.
  const uint64_t footer_offset = manifest_offset + kManifestHeaderSize + manifest_bytes.size();
  const auto footer = encode_vell_footer({manifest_offset, footer_offset});
  const auto page = encode_vell_header(header_);

  // Receives the new file that replace_file provides. It fills only the written ranges: header
  // page, segments, manifest header, manifest and footer.
  auto write_contents = [&](File& out) -> Status {
    VELLOX_TRY(out.write_at(0, page));
    for (const Placed& segment : segments) VELLOX_TRY(out.write_at(segment.offset, segment.bytes));
    VELLOX_TRY(out.write_at(manifest_offset, manifest_header));
    VELLOX_TRY(out.write_at(manifest_offset + kManifestHeaderSize, manifest_bytes));
    return out.write_at(footer_offset, footer);
  };
  std::unique_ptr<File> live;
  Status replaced = replace_file(*fs_, path_, write_contents, DirSync::kRequired, &live);
  // live is set whenever the new file took the name, even if the directory sync failed. In that
  // case the object is still moved over to describe the new file.
  if (live) {
    // The new file has the name now (and our lock); describe it even if the
    // directory sync failed. Dropping the old handle releases the old lock.
    file_ = std::move(live);
    // The claim follows the new file's identity, so the open-database table keeps naming the live
    // file.
    if (auto identity = file_->identity()) claim_.move_to(*identity);
    file_length_ = footer_offset + kVellFooterSize;
    manifest_ = std::move(manifest);
    // Each rewrite receives a complete record directory from its caller, so no copy is kept here.
    release_record_directory();
  }
  return replaced;
}

}  // namespace vellox
