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

namespace vellox::hnsw {

class StorageGraph {
 public:
  // REQUIRES: storage is not empty and has_float_vectors().
  explicit StorageGraph(const NodeStorage& storage)
      : storage_(storage),
        vectors_(storage.float_vector_base()),
        stride_(storage.float_vector_stride()),
        vector_offset_(storage.layout().vector_offset),
        vector_bytes_(storage.dimensions() * sizeof(float)),
        norms_(storage.norms().data()),
        dimensions_(storage.dimensions()),
        len_(storage.len()) {}

  size_t size() const { return len_; }
  size_t dimensions() const { return dimensions_; }
  const float* vector(uint32_t id) const {
    return reinterpret_cast<const float*>(vectors_ + static_cast<size_t>(id) * stride_);
  }
  float norm_squared(uint32_t id) const { return norms_[id]; }
  // The whole record up to the end of the vector: the vector is scored next,
  // and the neighbour list is read if the node is expanded.
  void prefetch(uint32_t id) const {
    const std::byte* vector_at = vectors_ + static_cast<size_t>(id) * stride_;
    prefetch_range(vector_at - vector_offset_, vector_offset_ + vector_bytes_);
    __builtin_prefetch(norms_ + id);
  }
  static constexpr bool is_traversable(uint32_t) { return true; }

  template <typename F>
  void for_each_neighbor(uint32_t id, size_t level, F&& f) const {
    for (const uint32_t neighbor : storage_.neighbors_at_level(id, level)) {
      // Records may come from a mapped file; an id past the end would read
      // outside the block.
      VELLOX_CHECK(neighbor < len_);
      f(neighbor);
    }
  }

 private:
  const NodeStorage& storage_;
  const std::byte* vectors_;
  size_t stride_;
  size_t vector_offset_;
  size_t vector_bytes_;
  const float* norms_;
  size_t dimensions_;
  size_t len_;
};

}  // namespace vellox::hnsw
