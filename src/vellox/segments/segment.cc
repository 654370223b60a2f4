#include "vellox/segments/segment.h"

#include <algorithm>

namespace vellox {

Result<MutableSegment> MutableSegment::create(const SegmentConfig& config) {
  auto index =
      hnsw::HNSWIndex::create(config.dimensions, config.params, config.metric, config.quantization);
  if (!index) return fail(index.error());
  return MutableSegment{std::move(*index), {}, 0, config.mutable_capacity()};
}

MutableSegment MutableSegment::from_index(hnsw::HNSWIndex index, std::vector<uint32_t> slots) {
  const size_t capacity = std::max<size_t>(index.len(), kQuantizedSegmentCapacity);
  return MutableSegment{std::move(index), std::move(slots), 0, capacity};
}

Result<uint32_t> MutableSegment::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  auto node = index.insert(vector);
  if (!node) return node;
  slots.push_back(slot);
  return node;
}

FrozenSegment FrozenSegment::create(hnsw::HNSWIndex index, std::span<const uint32_t> slots,
                                    uint64_t id) {
  // Every frozen quantized segment holds codes: one frozen before its 256th
  // vector trains on the vectors it has. Should that fail, it stays
  // untrained and is searched at full precision on its buffered vectors.
  if (index.needs_quantization_training()) (void)index.train_quantization();
  // Frozen segments answer with store slots straight from the node records.
  std::vector<uint32_t> all(index.len());
  for (uint32_t node = 0; node < all.size(); ++node) {
    if (node < slots.size()) index.set_slot(node, slots[node]);
    all[node] = index.storage().slot(node);
  }
  return FrozenSegment{std::move(index), std::move(all), id};
}

}  // namespace vellox
