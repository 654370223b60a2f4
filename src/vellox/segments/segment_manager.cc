/*
 * Keeps one store's segments: inserts fill the mutable segment, which is frozen when full and
 * appended to the frozen list with the next segment id. Each freeze or added frozen segment first
 * installs a finished background merge, then asks the merge policy whether to start one, so at
 * most one merge is pending. A merge's result replaces the list's leading segments it was started
 * over, while merge_all_frozen rebuilds all live nodes into one segment on the calling thread.
 */
#include "vellox/segments/segment_manager.h"

#include "vellox/hnsw/hnsw_error.h"
#include "vellox/segments/segment_manifest.h"

namespace vellox {

Result<SegmentManager> SegmentManager::create(const SegmentConfig& config) {
  auto initial = MutableSegment::create(config);
  if (!initial) return fail(initial.error());
  return SegmentManager(config, std::move(*initial));
}

Result<SegmentManager> SegmentManager::build_parallel_with_slots(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::vector<uint32_t> slots) {
  auto index = hnsw::HNSWIndex::build_parallel(config.dimensions, config.params, config.metric,
                                               config.quantization, vectors, &worker_arena());
  if (!index) return fail(index.error());
  // Node i is tagged with slots[i], and the locality renumbering runs only when the slot count
  // equals the node count.
  for (uint32_t node = 0; node < slots.size(); ++node) index->set_slot(node, slots[node]);
  if (slots.size() == index->len()) order_for_locality(*index, slots);
  return SegmentManager(config, MutableSegment::from_index(std::move(*index), std::move(slots)));
}

Result<uint32_t> SegmentManager::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  // A full segment is frozen first so the vector lands in a fresh, empty mutable segment; this
  // freeze may also install or start a merge.
  if (mutable_.is_full()) {
    if (auto frozen = freeze_mutable(); !frozen) return fail(frozen.error());
  }
  return mutable_.insert_with_slot(vector, slot);
}

Status SegmentManager::freeze_mutable_segment() {
  auto fresh = MutableSegment::create(config_);
  if (!fresh) return fail(fresh.error());
  // The fresh segment is swapped in before the old one is inspected, so a failed create leaves the
  // manager unchanged, and an empty old segment is dropped without using up an id.
  MutableSegment old = std::exchange(mutable_, std::move(*fresh));
  if (old.index.len() == 0) return ok();
  frozen_.push_back(std::make_shared<const FrozenSegment>(FrozenSegment::create(
      std::move(old.index), old.slots, next_segment_id_++, FrozenSegment::NodeOrder::Locality)));
  return ok();
}

Result<void> SegmentManager::freeze_mutable() {
  VELLOX_TRY(freeze_mutable_segment());
  // Installing comes before starting because should_merge refuses while a merge is pending; a
  // finished merge must be cleared for the new segment to count.
  apply_pending_merge_if_ready();
  try_start_background_merge();
  return {};
}

void SegmentManager::add_frozen_from_index(hnsw::HNSWIndex index, std::span<const uint32_t> slots) {
  apply_pending_merge_if_ready();
  frozen_.push_back(std::make_shared<const FrozenSegment>(FrozenSegment::create(
      std::move(index), slots, next_segment_id_++, FrozenSegment::NodeOrder::Locality)));
  try_start_background_merge();
}

void SegmentManager::set_pending_merge_dir(FileSystem& fs, std::string dir) {
  pending_merge_dir_ = SegmentDir{&fs, std::move(dir)};
}

bool SegmentManager::should_merge() const {
  if (pending_merge_) return false;
  std::vector<size_t> sizes;
  sizes.reserve(frozen_.size());
  for (const auto& segment : frozen_) sizes.push_back(segment->index.len());
  return merge_policy_.should_merge(sizes);
}

void SegmentManager::try_start_background_merge() {
  if (frozen_.size() < 2 || !should_merge()) return;
  // The merged id is taken now, so segments frozen while the merge runs get
  // higher ids and stay after it in the list.
  pending_merge_ =
      BackgroundMerge::start(frozen_, dead_slots_, config_, next_segment_id_++, pending_merge_dir_);
}

void SegmentManager::install_merge(BackgroundMerge::Outcome outcome, size_t source_count) {
  // A failed merge changes nothing: its sources keep serving, and a later
  // freeze may try again.
  if (!outcome.segment) return;
  // Segments frozen during the merge are only appended, so its sources are the first source_count
  // entries: with [A, B, C] merging and D frozen meanwhile, [A, B, C, D] becomes [M, D].
  const size_t replaced = std::min(frozen_.size(), source_count);
  frozen_.erase(frozen_.begin(), frozen_.begin() + static_cast<ptrdiff_t>(replaced));
  frozen_.insert(frozen_.begin(), std::move(*outcome.segment));
  if (pending_merge_dir_) {
    // Only a result saved in the directory is recorded as written there; the staging marker is
    // removed either way, and a failed removal is ignored.
    if (outcome.saved) saved_ids_.insert(frozen_.front()->id);
    (void)pending_merge_dir_->fs->remove(pending_merge_dir_->path + "/" + kPendingMergeName);
  }
}

void SegmentManager::apply_pending_merge_if_ready() {
  if (!pending_merge_ || !pending_merge_->is_finished()) return;
  drain_pending_merge();
}

void SegmentManager::drain_pending_merge() {
  if (!pending_merge_) return;
  // Moving the merge out clears pending_merge_ before the wait, so nothing is pending once it is
  // installed.
  std::unique_ptr<BackgroundMerge> merge = std::move(pending_merge_);
  install_merge(merge->wait(), merge->source_count());
}

Result<size_t> SegmentManager::merge_all_frozen(const VectorOfSlot& vector_of) {
  drain_pending_merge();
  VELLOX_TRY(freeze_mutable_segment());
  if (frozen_.size() < 2) return size_t{0};
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  for (const auto& segment : frozen_) {
    for (uint32_t node = 0; node < segment->index.len(); ++node) {
      const uint32_t slot = segment->slot_of(node);
      // Dead slots are skipped: two segments of 10 nodes with 3 dead slots give 17 vectors, which
      // is also the returned count.
      if (dead_slots_.contains(slot)) continue;
      vectors.push_back(vector_of(slot));
      slots.push_back(slot);
    }
  }
  if (vectors.empty()) return fail(hnsw::graph_error::internal("No vectors to merge"));
  VELLOX_ASSIGN_OR_RETURN(hnsw::HNSWIndex index,
                          build_merged_index(config_, vectors, slots, worker_arena()));
  // The list is replaced only after the build succeeds, so an empty input or a build failure
  // leaves the frozen segments untouched.
  frozen_.assign(
      1, std::make_shared<const FrozenSegment>(FrozenSegment::create(
             std::move(index), {}, next_segment_id_++, FrozenSegment::NodeOrder::Locality)));
  return vectors.size();
}

size_t SegmentManager::len() const {
  size_t total = mutable_.index.len();
  for (const auto& segment : frozen_) total += segment->index.len();
  return total;
}

size_t SegmentManager::total_memory() const {
  size_t total = mutable_.index.memory_usage();
  for (const auto& segment : frozen_) total += segment->index.memory_usage();
  return total;
}

}  // namespace vellox
