// Options a store is built from. Absent fields take the defaults below.
#pragma once

#include <cstddef>
#include <optional>

#include "vellox/distance/metric.h"
#include "vellox/multivec/multi_vector_config.h"
#include "vellox/text/text_index.h"

namespace vellox {

inline constexpr size_t kDefaultM = 16;
inline constexpr size_t kDefaultEfConstruction = 100;
inline constexpr size_t kDefaultEfSearch = 100;
inline constexpr float kDefaultOversample = 3.0f;
inline constexpr size_t kDefaultSegmentCapacity = 100000;
// A flush compacts first when more than this share of the slots are
// tombstones.
inline constexpr float kAutoCompactThreshold = 0.25f;

// What makes a store multi-vector: documents of token_dim-dimensional tokens,
// encoded as the configuration says.
struct MultiVectorSetup {
  size_t token_dim = 0;
  MultiVectorConfig config;
};

struct VectorStoreOptions {
  size_t dimensions = 0;  // 0: learned from the first vector
  std::optional<size_t> m;
  std::optional<size_t> ef_construction;
  std::optional<size_t> ef_search;
  bool quantization = false;
  std::optional<Metric> metric;
  std::optional<bool> rescore;      // defaults to `quantization`
  std::optional<float> oversample;  // defaults to 3.0
  std::optional<size_t> max_memory_bytes;
  // An in-memory store starts with a text index of this budget; a
  // persistent one enables its index with it. Never stored.
  std::optional<TextSearchConfig> text_search;
  // Set by multi_vector_store_options(); a new store is then multi-vector
  // (an existing one keeps what it is).
  std::optional<MultiVectorSetup> multi_vector;

  VectorStoreOptions with_dimensions(size_t n) && {
    dimensions = n;
    return std::move(*this);
  }
  VectorStoreOptions with_metric(Metric value) && {
    metric = value;
    return std::move(*this);
  }
};

}  // namespace vellox
