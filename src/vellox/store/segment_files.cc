// A persistent store's graphs on disk: the segments directory beside the
// main file, saved by every flush and mapped back at open.
//
// The main file records, under "segments_generation", the generation of the
// directory that a flush saved, and under "segments_slot_count" how many
// slots existed then. A flush whose segment save fails still commits its
// records (the graphs are derived data): the main file then keeps naming
// the previous generation, whose files stay until a later save's
// generation is recorded. At open the directory is trusted only when its generation
// is the recorded one and its nodes stand for exactly the live records
// below that slot count, each once (dead nodes of records deleted or
// replaced since are expected: searches skip them). Records written after
// that flush (replayed from the log, or from a records snapshot) sit at
// higher slots and are inserted. Anything else rebuilds the graphs from
// the records, so a damaged, missing or stale directory costs time, never
// a wrong answer. The directory's dimension, metric, M and quantization,
// and those of each of its segment files, must be the store's.
#include "vellox/storage/file_names.h"
#include "vellox/storage/vell_config.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

bool same_graph_settings(const hnsw::HNSWIndex& index, const SegmentConfig& config) {
  return index.dimensions() == config.dimensions && index.distance_function() == config.metric &&
         index.params().m == config.params.m &&
         index.storage().layout().quantized == config.quantization;
}

// Whether the frozen segments hold one node for every live slot below
// `slot_count` and none for a slot at or above it. Reads each node's slot
// once.
// Whether the graphs hold every live record below `slot_count` but those
// without a dense vector.
bool covers_live_slots_below(const SegmentManager& manager, const RecordStore& records,
                             const Bitmap& sparse_only, uint64_t slot_count) {
  if (manager.mutable_len() != 0) return false;
  std::vector<bool> covered(static_cast<size_t>(slot_count), false);
  for (const auto& segment : manager.frozen()) {
    if (!same_graph_settings(segment->index, manager.config())) return false;
    for (const uint32_t slot : segment->slots) {
      if (slot >= slot_count || covered[slot]) return false;
      covered[slot] = true;
    }
  }
  bool complete = true;
  records.for_each_live([&](Slot slot) {
    if (slot < slot_count && !covered[slot] && !sparse_only.contains(slot)) complete = false;
  });
  return complete;
}

}  // namespace

std::string VectorStore::segments_dir() const { return segments_dir_for(files_->side_base); }

Result<std::optional<SegmentManager>> VectorStore::load_trusted_segments() const {
  StoreFiles& f = *files_;
  const uint64_t recorded = f.vell.get_config(kConfigSegmentsGeneration).value_or(0);
  auto slot_count = f.vell.get_config(kConfigSegmentsSlotCount);
  if (!slot_count) slot_count = f.vell.get_config(kConfigVecSlotCount);
  const std::string dir = segments_dir();
  VELLOX_ASSIGN_OR_RETURN(const bool present, f.fs->exists(dir));
  if (recorded == 0 || !slot_count || !present) return std::nullopt;
  auto loaded = SegmentManager::load_mmap(*f.fs, dir);
  if (!loaded || loaded->generation() != recorded) return std::nullopt;
  const SegmentConfig& config = loaded->config();
  if (config.dimensions != records_.dimensions() || config.metric != distance_metric_ ||
      config.params.m != hnsw_m_ || config.quantization != pending_quantization_ ||
      !covers_live_slots_below(*loaded, records_, sparse_only_, *slot_count)) {
    return std::nullopt;
  }
  // Records written after the flush that saved the directory.
  Status inserted = ok();
  records_.for_each_live([&](Slot slot) {
    if (!inserted || slot < *slot_count || !has_dense_vector(slot)) return;
    auto node = loaded->insert_with_slot(records_.vector(slot), slot);
    if (!node) inserted = fail(std::move(node).error());
  });
  if (!inserted) {
    return fail(std::move(inserted).error().prefixed("Failed to insert WAL delta vector"));
  }
  return std::optional<SegmentManager>(std::move(*loaded));
}

Status VectorStore::restore_segments() {
  const ShareOnReturn share{*this};
  segments_.reset();
  if (records_.is_empty() || records_.dimensions() == 0) return ok();
  VELLOX_ASSIGN_OR_RETURN(auto loaded, load_trusted_segments());
  if (loaded) {
    segments_.emplace(std::move(*loaded));
    segments_->set_pending_merge_dir(*files_->fs, segments_dir());
    // Nodes saved before their records were deleted or replaced.
    segments_->mark_dead(records_.deleted());
    return ok();
  }
  auto rebuilt = build_segments_over_live_records(records_.dimensions());
  if (!rebuilt) return fail(std::move(rebuilt).error().prefixed("Segment build failed"));
  segments_.emplace(std::move(*rebuilt));
  return ok();
}

Status VectorStore::save_segments() {
  if (!segments_) return ok();
  const ShareOnReturn share{*this};
  StoreFiles& f = *files_;
  // A merge still running is waited for (callers that hold the lock only to
  // install it wait first, with wait_for_merge).
  segments_->drain_pending_merge();
  const std::string dir = segments_dir();
  segments_->set_pending_merge_dir(*f.fs, dir);
  if (auto saved = segments_->save(*f.fs, dir); !saved) {
    return fail(std::move(saved).error().prefixed("Failed to save segments"));
  }
  f.vell.put_config(kConfigSegmentsGeneration, segments_->generation());
  f.vell.put_config(kConfigSegmentsSlotCount, records_.slot_count());
  return ok();
}

void VectorStore::wait_for_merge() const {
  if (segments_) segments_->wait_for_background_merge();
}

bool VectorStore::merge_leftover_segments() {
  if (!segments_) return false;
  const ShareOnReturn share{*this};
  segments_->apply_pending_merge_if_ready();
  if (segments_->has_pending_merge()) return false;
  // The save freezes the mutable segment anyway; frozen now, it joins the
  // merge. A failed freeze is left to the save to report.
  if (!segments_->freeze_mutable()) return false;
  return segments_->has_pending_merge();
}

void VectorStore::remove_unlisted_segment_files() {
  if (segments_) segments_->remove_unlisted_files(*files_->fs, segments_dir());
}

}  // namespace vellox
