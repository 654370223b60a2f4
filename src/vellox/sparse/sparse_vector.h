// A sparse vector: (dimension, weight) pairs over a vocabulary of up to 2^32
// dimensions, as learned sparse encoders and term-weighting schemes produce.
// Dimensions are strictly increasing and every weight is finite; zero
// weights are kept.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vellox/common/result.h"

namespace vellox {

class SparseVector {
 public:
  SparseVector() = default;
  // Sorts the pairs by dimension (stably: of a repeated dimension the pair
  // given first survives). Fails with ErrorKind::InvalidValue on an
  // infinite or NaN weight, naming the first one in dimension order.
  static Result<SparseVector> from_pairs(std::vector<std::pair<uint32_t, float>> pairs);
  // Takes parts already checked (sorted, finite, equal lengths) as they are.
  static SparseVector from_checked_parts(std::vector<uint32_t> indices, std::vector<float> values);

  std::span<const uint32_t> indices() const { return indices_; }
  std::span<const float> values() const { return values_; }
  size_t size() const { return indices_.size(); }
  bool empty() const { return indices_.empty(); }

  friend bool operator==(const SparseVector&, const SparseVector&) = default;

 private:
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace vellox
