// Read view of the codes of trained quantized node storage and the distances
// computed from them, for loops that score many nodes.
//
// The quantized distance from a prepared query q (its codes a, their sum,
// the squared norm of the float query) to node v (codes b) is
//   (|q|^2 + |v^|^2) - 2 * (offset^2 * d + (scale^2 * a.b + scale * offset * (sum_a + sum_b)))
// evaluated in 32-bit float in that order, the two code sums added as
// integers first, with a.b the exact integer dot product. It is
// |q|^2 + |v^|^2 - 2 q^.v^ for the dequantized query q^ and node v^: an
// estimate of the squared Euclidean distance that can fall slightly below 0.
// Per node it costs one integer dot product and a few float operations,
// since norms and code sums are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vellox/common/check.h"
#include "vellox/distance/kernels.h"
#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/scalar_params.h"

namespace vellox::hnsw {

class Sq8Codes {
 public:
  // REQUIRES: storage.has_codes() with parameters; the view sees the nodes
  // that exist now.
  explicit Sq8Codes(const NodeStorage& storage)
      : block_(storage.as_bytes().data()),
        node_size_(storage.node_size()),
        vector_offset_(storage.layout().vector_offset),
        norms_(storage.norms().data()),
        sums_(storage.sq8_sums().data()),
        dimensions_(storage.dimensions()),
        len_(storage.len()),
        kernel_(int_dot_kernel()) {
    VELLOX_CHECK(storage.has_codes() && storage.sq8_params().has_value());
    VELLOX_CHECK(storage.norms().size() >= len_ && storage.sq8_sums().size() >= len_);
    params_ = *storage.sq8_params();
    const float d = static_cast<float>(dimensions_);
    offset_sq_d_ = params_.offset * params_.offset * d;
    scale_sq_ = params_.scale * params_.scale;
    scale_offset_ = params_.scale * params_.offset;
  }

  size_t size() const { return len_; }
  size_t dimensions() const { return dimensions_; }
  const uint8_t* codes(uint32_t id) const {
    return reinterpret_cast<const uint8_t*>(block_ + static_cast<size_t>(id) * node_size_ +
                                            vector_offset_);
  }

  // The quantized distance from a prepared query to node id.
  float distance(const QueryPrep& prep, uint32_t id) const {
    return combine(prep.norm_sq, prep.sum, kernel_(prep.quantized.data(), codes(id), dimensions_),
                   id);
  }
  // The quantized distance between two nodes: that of node b from node a's
  // dequantized vector prepared as a query (its codes are a's own).
  float pair_distance(uint32_t a, uint32_t b) const {
    return combine(norms_[a], sums_[a], kernel_(codes(a), codes(b), dimensions_), b);
  }

  auto query_distance(const QueryPrep& prep) const {
    return [view = *this, &prep](uint32_t id) { return view.distance(prep, id); };
  }
  auto pair_distance_fn() const {
    return [view = *this](uint32_t a, uint32_t b) { return view.pair_distance(a, b); };
  }
  // Whether two nodes hold identical codes.
  auto same_vector_fn() const {
    return [view = *this](uint32_t a, uint32_t b) {
      return std::memcmp(view.codes(a), view.codes(b), view.dimensions_) == 0;
    };
  }
  // The exact squared Euclidean distance from a float query to a node's
  // dequantized vector, decoded into `scratch` (d floats, reused per call).
  auto dequantized_l2(const float* query, std::vector<float>& scratch) const {
    scratch.resize(dimensions_);
    return [view = *this, query, out = scratch.data(), kernel = l2_squared_kernel()](uint32_t id) {
      view.params_.dequantize_into({view.codes(id), view.dimensions_}, {out, view.dimensions_});
      return kernel(query, out, view.dimensions_);
    };
  }

 private:
  float combine(float query_norm_sq, int32_t query_sum, uint32_t dot, uint32_t id) const {
    const int32_t sums = query_sum + sums_[id];
    return (query_norm_sq + norms_[id]) -
           2.0f * (offset_sq_d_ + (scale_sq_ * static_cast<float>(dot) +
                                   scale_offset_ * static_cast<float>(sums)));
  }

  const std::byte* block_;
  size_t node_size_;
  size_t vector_offset_;
  const float* norms_;
  const int32_t* sums_;
  size_t dimensions_;
  size_t len_;
  IntDotKernel kernel_;
  ScalarParams params_;
  float offset_sq_d_ = 0.0f;
  float scale_sq_ = 0.0f;
  float scale_offset_ = 0.0f;
};

}  // namespace vellox::hnsw
