// Saving a segment manager to its directory and mapping it back.
//
// Trust between a directory and its owner rests on the generation: every
// save writes a generation above any the directory's manifest has held, and
// the owner records the number it was given once the save is complete.
// Files are only added or replaced by rename of a synced temporary file, so
// an interrupted save leaves either files no manifest of a recorded
// generation lists, or a manifest whose generation nobody recorded.
#include <algorithm>

#include "vellox/hnsw/hnsw_error.h"
#include "vellox/segments/segment_manager.h"
#include "vellox/segments/segment_manifest.h"

namespace vellox {
namespace {

namespace graph_error = hnsw::graph_error;

constexpr uint64_t kMaxManifestBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxMarkerBytes = uint64_t{1} << 20;

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

Result<Json> read_json(FileSystem& fs, const std::string& path, uint64_t max_bytes,
                       std::string_view read_failure, std::string_view parse_failure) {
  auto bytes = read_file(fs, path, max_bytes);
  if (!bytes) {
    return fail(
        graph_error::storage(fmt::format(fmt::runtime(read_failure), bytes.error().message())));
  }
  try {
    return Json::parse(reinterpret_cast<const char*>(bytes->data()),
                       reinterpret_cast<const char*>(bytes->data() + bytes->size()));
  } catch (const std::exception& e) {
    return fail(
        graph_error::storage_corruption(fmt::format(fmt::runtime(parse_failure), e.what())));
  }
}

// The manifest's generation, when the directory holds a readable one.
uint64_t generation_on_disk(FileSystem& fs, const std::string& dir) {
  auto json = read_json(fs, join(dir, kManifestName), kMaxManifestBytes, "{}", "{}");
  return json ? parse_manifest(*json).generation : 0;
}

Status write_manifest(FileSystem& fs, const std::string& dir, const std::string& text) {
  // A lost rename leaves the previous manifest, whose generation differs
  // from the one the owner records: best effort is enough.
  Status replaced = replace_file(fs, join(dir, kManifestName), std::as_bytes(std::span(text)),
                                 DirSync::kBestEffort);
  if (!replaced) return fail(graph_error::io(replaced.error().text()));
  return ok();
}

}  // namespace

Status SegmentManager::save(FileSystem& fs, const std::string& dir) {
  if (auto created = fs.create_dirs(dir); !created) {
    return fail(graph_error::storage(
        fmt::format("Failed to create directory: {}", created.error().message())));
  }
  if (mutable_.index.len() > 0) VELLOX_TRY(freeze_mutable());
  // Above any generation the directory has held, so that a manager created
  // afresh (a rebuilt index) never repeats a number an owner recorded for
  // other contents.
  generation_ = std::max(generation_, generation_on_disk(fs, dir)) + 1;

  SegmentManifest manifest;
  manifest.config = config_;
  manifest.merge_policy = merge_policy_;
  manifest.next_segment_id = next_segment_id_;
  manifest.generation = generation_;
  for (const auto& segment : frozen_) manifest.segment_ids.push_back(segment->id);
  std::string text;
  try {
    text = build_manifest(manifest);
  } catch (const std::exception& e) {
    return fail(graph_error::storage(fmt::format("Failed to serialize manifest: {}", e.what())));
  }
  // The files first, then the manifest naming them: until the manifest is
  // replaced, the previous one still lists a complete set of files (new
  // segments take new ids), so an interrupted save leaves the directory of
  // the generation its owner recorded intact.
  for (const auto& segment : frozen_) {
    const std::string path = join(dir, segment_file_name(segment->id));
    // A file this manager did not write or load may hold an older segment
    // under a reused id: it is replaced.
    auto present = fs.exists(path);
    if (saved_ids_.contains(segment->id) && present && *present) continue;
    VELLOX_TRY(segment->save(fs, path));
    saved_ids_.insert(segment->id);
  }
  return write_manifest(fs, dir, text);
}

void SegmentManager::number_after_directory(FileSystem& fs, const std::string& dir) {
  if (auto json = read_json(fs, join(dir, kManifestName), kMaxManifestBytes, "{}", "{}")) {
    const SegmentManifest manifest = parse_manifest(*json);
    generation_ = std::max(generation_, manifest.generation);
    next_segment_id_ = std::max(next_segment_id_, manifest.next_segment_id);
  }
  auto names = fs.list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view stem = name;
    if (stem.ends_with(kTempSuffix)) stem.remove_suffix(std::string_view(kTempSuffix).size());
    const auto id = segment_id_of(stem);
    if (id && *id != UINT64_MAX) next_segment_id_ = std::max(next_segment_id_, *id + 1);
  }
}

void SegmentManager::remove_unlisted_files(FileSystem& fs, const std::string& dir) {
  // Temporary files and segments the manifest no longer lists, except what
  // a merge still running is writing.
  auto names = fs.list_dir(dir);
  if (!names) return;
  const bool merging = pending_merge_ != nullptr;
  const uint64_t running = merging ? pending_merge_->merged_id() : 0;
  const auto listed = [&](uint64_t id) {
    return std::any_of(frozen_.begin(), frozen_.end(),
                       [&](const SharedFrozenSegment& s) { return s->id == id; });
  };
  for (const std::string& name : *names) {
    bool leftover = false;
    if (const auto id = segment_id_of(name)) {
      leftover = !(merging && *id == running) && !listed(*id);
    } else if (name.ends_with(".json.tmp")) {
      leftover = true;
    } else if (name.ends_with(".bin.tmp")) {
      leftover = !merging || name != segment_file_name(running) + kTempSuffix;
    }
    if (leftover) {
      (void)fs.remove(join(dir, name));
      if (const auto id = segment_id_of(name)) saved_ids_.erase(*id);
    }
  }
}

Result<SegmentManager> SegmentManager::load_mmap(FileSystem& fs, const std::string& dir) {
  VELLOX_ASSIGN_OR_RETURN(const Json json,
                          read_json(fs, join(dir, kManifestName), kMaxManifestBytes,
                                    "Failed to read manifest: {}", "Failed to parse manifest: {}"));
  const SegmentManifest manifest = parse_manifest(json);
  std::vector<SharedFrozenSegment> frozen;
  frozen.reserve(manifest.segment_ids.size());
  for (const uint64_t id : manifest.segment_ids) {
    VELLOX_ASSIGN_OR_RETURN(FrozenSegment segment,
                            FrozenSegment::load_mmap(fs, join(dir, segment_file_name(id))));
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
  }
  auto initial = MutableSegment::create(manifest.config);
  if (!initial) return fail(std::move(initial).error());
  SegmentManager manager(manifest.config, std::move(*initial));
  manager.merge_policy_ = manifest.merge_policy;
  manager.generation_ = manifest.generation;
  manager.next_segment_id_ = manifest.next_segment_id;
  for (const auto& segment : frozen) {
    // Ids keep growing past every loaded segment even if the manifest's
    // counter is behind, so no new segment takes a listed id.
    manager.next_segment_id_ = std::max(manager.next_segment_id_, segment->id + 1);
    manager.saved_ids_.insert(segment->id);
  }
  manager.frozen_ = std::move(frozen);
  manager.apply_pending_merge_from_disk(fs, dir);
  return manager;
}

void SegmentManager::apply_pending_merge_from_disk(FileSystem& fs, const std::string& dir) {
  const std::string marker_path = join(dir, kPendingMergeName);
  auto present = fs.exists(marker_path);
  if (!present || !*present) return;
  auto json = read_json(fs, marker_path, kMaxMarkerBytes, "Failed to read pending_merge.meta: {}",
                        "Failed to parse pending_merge.meta: {}");
  if (!json) {
    (void)fs.remove(marker_path);
    return;
  }
  const PendingMergeMarker marker = parse_pending_merge(*json);
  size_t loaded_total = 0;
  for (const auto& segment : frozen_) loaded_total += segment->index.len();
  const auto is_loaded = [&](uint64_t id) {
    return std::any_of(frozen_.begin(), frozen_.end(),
                       [&](const SharedFrozenSegment& s) { return s->id == id; });
  };
  const bool valid = marker.total_vectors == loaded_total &&
                     std::all_of(marker.source_ids.begin(), marker.source_ids.end(), is_loaded);
  const std::string merged_path = join(dir, segment_file_name(marker.merged_segment_id));
  if (!valid) {
    // The staged file is deleted unless the manifest lists that id itself
    // (a marker left behind by a merge that was installed and saved).
    if (!is_loaded(marker.merged_segment_id)) (void)fs.remove(merged_path);
    (void)fs.remove(marker_path);
    return;
  }
  auto merged = FrozenSegment::load_mmap(fs, merged_path);
  if (merged && merged->index.len() == marker.merged_vectors.value_or(marker.total_vectors)) {
    std::erase_if(frozen_, [&](const SharedFrozenSegment& s) {
      return std::find(marker.source_ids.begin(), marker.source_ids.end(), s->id) !=
             marker.source_ids.end();
    });
    frozen_.insert(frozen_.begin(), std::make_shared<const FrozenSegment>(std::move(*merged)));
    saved_ids_.insert(marker.merged_segment_id);
    next_segment_id_ = std::max(next_segment_id_, marker.merged_segment_id == UINT64_MAX
                                                      ? UINT64_MAX
                                                      : marker.merged_segment_id + 1);
  }
  (void)fs.remove(marker_path);
}

}  // namespace vellox
