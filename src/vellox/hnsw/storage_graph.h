// The read view of a NodeStorage that the layer search walks. The search loop
// is written against a small set of calls (vector, norm, neighbours,
// prefetch, traversable) so the parallel builder can run the same loop over
// its concurrent neighbour tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vellox/common/check.h"
#include "vellox/common/prefetch.h"
#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/node_vectors.h"

namespace vellox::hnsw {

class StorageGraph : public NodeVectors {
 public:
  // REQUIRES: storage is not empty and has_float_vectors().
  explicit StorageGraph(const NodeStorage& storage)
      : NodeVectors(storage),
        storage_(storage),
        vector_offset_(storage.layout().vector_offset),
        record_bytes_(vector_offset_ + storage.dimensions() * sizeof(float)) {}

  // The whole record up to the end of the vector: the vector is scored next,
  // and the neighbour list is read if the node is expanded.
  void prefetch(uint32_t id) const {
    prefetch_range(vector_bytes(id) - vector_offset_, record_bytes_);
    prefetch_norm(id);
  }
  // The level-0 list at the start of the record, about to be walked.
  void prefetch_neighbors(uint32_t id) const {
    prefetch_range(vector_bytes(id) - vector_offset_, vector_offset_);
  }
  static constexpr bool is_traversable(uint32_t) { return true; }

  template <typename F>
  void for_each_neighbor(uint32_t id, size_t level, F&& f) const {
    for (const uint32_t neighbor : storage_.neighbors_at_level(id, level)) {
      // Records may come from a mapped file; an id past the end would read
      // outside the block.
      VELLOX_CHECK(neighbor < size());
      f(neighbor);
    }
  }

 private:
  const NodeStorage& storage_;
  size_t vector_offset_;
  size_t record_bytes_;
};

}  // namespace vellox::hnsw
