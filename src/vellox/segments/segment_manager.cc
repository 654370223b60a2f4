#include "vellox/segments/segment_manager.h"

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
  for (uint32_t node = 0; node < slots.size(); ++node) index->set_slot(node, slots[node]);
  return SegmentManager(config, MutableSegment::from_index(std::move(*index), std::move(slots)));
}

Result<uint32_t> SegmentManager::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  if (mutable_.is_full()) {
    if (auto frozen = freeze_mutable(); !frozen) return fail(frozen.error());
  }
  return mutable_.insert_with_slot(vector, slot);
}

Result<void> SegmentManager::freeze_mutable() {
  auto fresh = MutableSegment::create(config_);
  if (!fresh) return fail(fresh.error());
  MutableSegment old = std::exchange(mutable_, std::move(*fresh));
  if (old.index.len() == 0) return {};
  frozen_.push_back(std::make_shared<const FrozenSegment>(
      FrozenSegment::create(std::move(old.index), old.slots, next_segment_id_++)));
  return {};
}

void SegmentManager::add_frozen_from_index(hnsw::HNSWIndex index, std::span<const uint32_t> slots) {
  frozen_.push_back(std::make_shared<const FrozenSegment>(
      FrozenSegment::create(std::move(index), slots, next_segment_id_++)));
}

Status SegmentManager::validate_query(std::span<const float> query, size_t k, size_t ef) const {
  if (auto plan = mutable_.index.validate_search_params(query, k, ef); !plan) {
    return fail(std::move(plan).error());
  }
  return ok();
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
