// Value types shared by the store and its callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellox/common/json.h"
#include "vellox/distance/metric.h"
#include "vellox/metadata/metadata_filter.h"
#include "vellox/text/hybrid_fusion.h"

namespace vellox {

// Internal record number within one store, handed out in insertion order.
using Slot = uint32_t;

using Vector = std::vector<float>;

// One stored record. Absent metadata and JSON null are different states.
struct Record {
  std::string id;
  Vector vector;
  std::optional<Json> metadata;
};

struct SearchResult {
  std::string id;
  float distance;
  double score;  // the metric's score of the distance: larger is closer
  // Absent when the record has none or an empty object, which callers show
  // alike, as an empty object: most records have none, and a copy of an empty
  // object would cost a heap block per hit.
  std::optional<Json> metadata;

  bool operator==(const SearchResult&) const = default;
};

// A keyword hit; metadata as in SearchResult.
struct TextSearchResult {
  std::string id;
  float score;  // BM25 relevance
  std::optional<Json> metadata;
};

// A fused hit of hybrid search; metadata as in SearchResult.
struct HybridSearchResult {
  HybridResult fused;
  std::optional<Json> metadata;
};

// A hit before ids and metadata are copied out.
struct SlotDistance {
  Slot slot;
  float distance;
};

// Per-query options. They travel with the call, so concurrent searches never
// share mutable state.
struct SearchOptions {
  std::optional<size_t> ef;              // beam width; the store default when absent
  std::optional<float> max_distance;     // drop results farther than this
  std::optional<MetadataFilter> filter;  // only records whose metadata it selects
};

struct StoreInfo {
  size_t vector_count = 0;
  size_t deleted_count = 0;
  size_t dimensions = 0;
  Metric metric = Metric::L2;
  size_t frozen_segment_count = 0;
  size_t mutable_segment_vectors = 0;
  size_t vector_bytes = 0;
  size_t graph_bytes = 0;
  size_t total_memory_bytes = 0;
  uint64_t wal_entries = 0;
  bool is_persistent = false;
  size_t hnsw_m = 0;
  size_t hnsw_ef_construction = 0;
  size_t hnsw_ef_search = 0;
  bool quantization = false;
  size_t segment_capacity = 0;
};

}  // namespace vellox
