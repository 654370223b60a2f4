/*
 * Builds sparse vectors. from_pairs normalises and validates caller input, while
 * from_checked_parts takes parts already checked.
 */
#include "vellox/sparse/sparse_vector.h"

#include <algorithm>
#include <cmath>

namespace vellox {

// stable_sort followed by unique keeps the first-given weight per dimension: {(4, 1.0), (2, 0.5),
// (4, 3.0)} becomes {(2, 0.5), (4, 1.0)}. The indices come out strictly ascending. Empty input
// yields an empty vector.
Result<SparseVector> SparseVector::from_pairs(std::vector<std::pair<uint32_t, float>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto repeats = std::unique(pairs.begin(), pairs.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; });
  pairs.erase(repeats, pairs.end());
  SparseVector vector;
  vector.indices_.reserve(pairs.size());
  vector.values_.reserve(pairs.size());
  for (const auto& [dimension, weight] : pairs) {
    if (!std::isfinite(weight)) {
      // {fmt} prints the shortest round-trip form, "inf", "-inf" and "nan";
      // NaN is spelled as Python spells it.
      if (std::isnan(weight)) {
        return make_error(ErrorKind::InvalidValue,
                          "sparse vector weights must be finite, found NaN");
      }
      return make_error(ErrorKind::InvalidValue, "sparse vector weights must be finite, found {}",
                        weight);
    }
    vector.indices_.push_back(dimension);
    vector.values_.push_back(weight);
  }
  return vector;
}

// Performs no checks. Callers must supply equal lengths, strictly ascending indices and finite
// weights, as from_bytes verifies first.
SparseVector SparseVector::from_checked_parts(std::vector<uint32_t> indices,
                                              std::vector<float> values) {
  SparseVector vector;
  vector.indices_ = std::move(indices);
  vector.values_ = std::move(values);
  return vector;
}

}  // namespace vellox
