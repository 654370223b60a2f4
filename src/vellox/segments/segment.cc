#include "vellox/segments/segment.h"

#include <algorithm>

#include "vellox/hnsw/node_order.h"

namespace vellox {

std::optional<uint32_t> first_of_consecutive(std::span<const uint32_t> slots, size_t nodes) {
  if (slots.size() != nodes || slots.empty()) return std::nullopt;
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] != slots[i - 1] + 1) return std::nullopt;
  }
  return slots.front();
}

void order_for_locality(hnsw::HNSWIndex& index, std::vector<uint32_t>& slots) {
  VELLOX_CHECK(slots.size() == index.len());
  const hnsw::NodeStorage& storage = index.storage();
  // A quantized graph that could not train scores the floats of its
  // training buffer; it is left as built.
  if (index.len() < kLocalityOrderMinNodes || storage.is_mapped() ||
      (storage.is_sq8() && !storage.is_sq8_trained())) {
    return;
  }
  const std::vector<uint32_t> order = hnsw::breadth_first_order(storage, index.entry_point());
  // A graph renumbered before and not grown since comes out unchanged.
  bool unchanged = true;
  for (uint32_t node = 0; node < order.size() && unchanged; ++node) unchanged = order[node] == node;
  if (unchanged) return;
  index = index.permuted(order);
  std::vector<uint32_t> moved(slots.size());
  for (uint32_t node = 0; node < order.size(); ++node) moved[node] = slots[order[node]];
  slots = std::move(moved);
}

Result<MutableSegment> MutableSegment::create(const SegmentConfig& config) {
  auto index =
      hnsw::HNSWIndex::create(config.dimensions, config.params, config.metric, config.quantization);
  if (!index) return fail(index.error());
  return MutableSegment{std::move(*index), {}, 0, config.mutable_capacity(), std::nullopt};
}

MutableSegment MutableSegment::from_index(hnsw::HNSWIndex index, std::vector<uint32_t> slots) {
  const size_t capacity = std::max<size_t>(index.len(), kQuantizedSegmentCapacity);
  const auto first = first_of_consecutive(slots, index.len());
  return MutableSegment{std::move(index), std::move(slots), 0, capacity, first};
}

Result<uint32_t> MutableSegment::insert_with_slot(std::span<const float> vector, uint32_t slot) {
  auto node = index.insert(vector);
  if (!node) return node;
  // Still consecutive when the new node follows the last one's slot (or is
  // the first node).
  const bool follows =
      slots.size() == *node &&
      (slots.empty() ? *node == 0
                     : consecutive_from && slots.back() != UINT32_MAX && slot == slots.back() + 1);
  slots.push_back(slot);
  consecutive_from = follows ? std::optional<uint32_t>(slots.front()) : std::nullopt;
  return node;
}

FrozenSegment FrozenSegment::create(hnsw::HNSWIndex index, std::span<const uint32_t> slots,
                                    uint64_t id, NodeOrder order) {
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
  if (order == NodeOrder::Locality) order_for_locality(index, all);
  const auto first = first_of_consecutive(all, index.len());
  return FrozenSegment{std::move(index), std::move(all), id, first};
}

}  // namespace vellox
