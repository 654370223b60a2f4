// One full-precision copy of each graphed vector: the record table reads the
// vectors of graphed records where float graphs keep them, beside their
// links (the mutable graph and the frozen ones, built here or mapped from
// segment files). Records outside a float graph (no graph yet, quantized
// graphs whose records hold codes) keep the table's own copy.
//
// Runs under the writer's lock, at the end of every method that changes the
// graphs. The table holds the owners of the blocks it points into, so a
// graph dropped or grown in between never leaves it a dangling pointer.
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

// Calls fn(storage, slot_of) for each graph whose records hold floats of the
// table's dimension: the mutable one first, then the frozen ones in order.
template <typename Fn>
void for_each_float_graph(const SegmentManager& segments, size_t dimensions, Fn&& fn) {
  const auto holds_floats = [&](const hnsw::NodeStorage& storage) {
    return !storage.is_sq8() && storage.dimensions() == dimensions && !storage.is_empty();
  };
  const MutableSegment& mutable_segment = segments.mutable_segment();
  if (holds_floats(mutable_segment.index.storage())) {
    fn(mutable_segment.index.storage(),
       [&](uint32_t node) { return mutable_segment.slot_of(node); });
  }
  for (const auto& frozen : segments.frozen()) {
    if (holds_floats(frozen->index.storage())) {
      fn(frozen->index.storage(), [&](uint32_t node) { return frozen->slot_of(node); });
    }
  }
}

const std::byte* block_of(const hnsw::NodeStorage& storage) { return storage.as_bytes().data(); }

}  // namespace

void VectorStore::share_graph_vectors() {
  const size_t slot_count = records_.slot_count();
  std::vector<const std::byte*> blocks;
  if (segments_) {
    for_each_float_graph(*segments_, records_.dimensions(),
                         [&](const hnsw::NodeStorage& storage, const auto&) {
                           blocks.push_back(block_of(storage));
                         });
  }
  const auto share = [&](const hnsw::NodeStorage& storage, const auto& slot_of, uint32_t first,
                         std::vector<bool>* shared) {
    for (uint32_t node = first; node < storage.len(); ++node) {
      const uint32_t slot = slot_of(node);
      if (slot >= slot_count || records_.vector_data(slot) == nullptr) continue;
      records_.share_vector(slot, storage.vector(node).data());
      if (shared) (*shared)[slot] = true;
    }
  };

  // Only the mutable graph gained nodes, in the same block: share those.
  const MutableSegment* mutable_segment = segments_ ? &segments_->mutable_segment() : nullptr;
  if (blocks == shared_blocks_) {
    if (mutable_segment && !blocks.empty() &&
        block_of(mutable_segment->index.storage()) == blocks.front() &&
        mutable_segment->index.len() >= shared_mutable_nodes_) {
      share(
          mutable_segment->index.storage(),
          [&](uint32_t node) { return mutable_segment->slot_of(node); },
          static_cast<uint32_t>(shared_mutable_nodes_), nullptr);
      shared_mutable_nodes_ = mutable_segment->index.len();
    }
    return;
  }

  std::vector<bool> shared(slot_count, false);
  std::vector<std::shared_ptr<const void>> owners;
  if (segments_) {
    for_each_float_graph(*segments_, records_.dimensions(),
                         [&](const hnsw::NodeStorage& storage, const auto& slot_of) {
                           owners.push_back(storage.block_owner());
                           share(storage, slot_of, 0, &shared);
                         });
  }
  // Slots no graph holds any more copy their vector back while the old
  // blocks are still held, then those go.
  records_.unshare_except(shared);
  records_.hold_shared_owners(std::move(owners));
  shared_blocks_ = std::move(blocks);
  shared_mutable_nodes_ = mutable_segment ? mutable_segment->index.len() : 0;
}

}  // namespace vellox
