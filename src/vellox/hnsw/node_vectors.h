// Read view of the full-precision vectors and squared norms of a NodeStorage,
// for loops that score many nodes: the query distance of the layer search
// and the pair distance of neighbour selection.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vellox/hnsw/node_storage.h"

namespace vellox::hnsw {

class NodeVectors {
 public:
  // REQUIRES: storage.has_float_vectors(); the view sees the nodes that
  // exist now.
  explicit NodeVectors(const NodeStorage& storage)
      : vectors_(storage.float_vector_base()),
        stride_(storage.float_vector_stride()),
        norms_(storage.norms().data()),
        dimensions_(storage.dimensions()),
        len_(storage.len()) {}

  size_t size() const { return len_; }
  size_t dimensions() const { return dimensions_; }
  const std::byte* vector_bytes(uint32_t id) const {
    return vectors_ + static_cast<size_t>(id) * stride_;
  }
  const float* vector(uint32_t id) const {
    return reinterpret_cast<const float*>(vector_bytes(id));
  }
  float norm_squared(uint32_t id) const { return norms_[id]; }
  void prefetch_norm(uint32_t id) const { __builtin_prefetch(norms_ + id); }

  // Whether two nodes store bit-identical vectors.
  bool same_vector(uint32_t a, uint32_t b) const {
    return std::memcmp(vector_bytes(a), vector_bytes(b), dimensions_ * sizeof(float)) == 0;
  }
  auto same_vector_fn() const {
    return [view = *this](uint32_t a, uint32_t b) { return view.same_vector(a, b); };
  }

  // The graph distance from a query (its norm square-rooted) to stored
  // nodes, with the kernel looked up once.
  template <typename GraphMetric>
  auto query_distance(const float* query, float query_norm) const {
    const auto bound = GraphMetric::bind(query, query_norm, dimensions_);
    return [view = *this, bound](uint32_t id) {
      return bound(view.vector(id), view.norm_squared(id));
    };
  }

  // The graph distance between two stored nodes, with the kernel looked up
  // once.
  template <typename GraphMetric>
  auto pair_distance() const {
    const auto unbound = GraphMetric::bind(nullptr, 0.0f, dimensions_);
    return [view = *this, unbound](uint32_t a, uint32_t b) {
      return unbound.with_query(view.vector(a), std::sqrt(view.norm_squared(a)))(
          view.vector(b), view.norm_squared(b));
    };
  }

 private:
  const std::byte* vectors_;
  size_t stride_;
  const float* norms_;
  size_t dimensions_;
  size_t len_;
};

}  // namespace vellox::hnsw
