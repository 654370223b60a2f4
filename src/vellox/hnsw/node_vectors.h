// Read view of the full-precision vectors and squared norms of a NodeStorage,
// for loops that score many nodes: the query distance of the layer search
// and the pair distance of neighbour selection.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/score_group.h"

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
  // nodes, with the kernels looked up once (QueryDistance below).
  template <typename MetricKind>
  auto query_distance(const float* query, float query_norm) const;

  // The graph distance between two stored nodes, with the kernel looked up
  // once.
  template <typename MetricKind>
  auto pair_distance() const {
    const auto unbound = MetricKind::bind(nullptr, 0.0f, dimensions_);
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

// The graph distance from a query to stored nodes, one at a time or a group
// at a time.
template <typename Bound>
class QueryDistance {
 public:
  QueryDistance(const NodeVectors& view, const Bound& bound) : view_(view), bound_(bound) {}

  float operator()(uint32_t id) const { return bound_(view_.vector(id), view_.norm_squared(id)); }
  // out[i] = (*this)(ids[i]) for i < count, bit for bit.
  // REQUIRES: count <= kScoreGroup.
  void score_group(const uint32_t* ids, size_t count, float* out) const {
    const float* rows[kScoreGroup];
    for (size_t i = 0; i < count; ++i) rows[i] = view_.vector(ids[i]);
    bound_.many(rows, count, out, [&](size_t i) { return view_.norm_squared(ids[i]); });
  }

 private:
  NodeVectors view_;
  Bound bound_;
};

template <typename MetricKind>
auto NodeVectors::query_distance(const float* query, float query_norm) const {
  return QueryDistance(*this, MetricKind::bind(query, query_norm, dimensions_));
}

}  // namespace vellox::hnsw
