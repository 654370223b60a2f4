#include "vellox/hnsw/hnsw_error.h"

#include <fmt/format.h>

namespace vellox::hnsw {

HNSWError HNSWError::dimension_mismatch(size_t expected, size_t actual) {
  return {HNSWErrorKind::DimensionMismatch,
          fmt::format("Dimension mismatch: expected {}, got {}", expected, actual)};
}

HNSWError HNSWError::vector_not_found(uint32_t id) {
  return {HNSWErrorKind::VectorNotFound, fmt::format("Vector not found: id {}", id)};
}

HNSWError HNSWError::node_not_found(uint32_t id) {
  return {HNSWErrorKind::NodeNotFound, fmt::format("Node not found: id {}", id)};
}

HNSWError HNSWError::invalid_level(size_t level, size_t max_levels) {
  return {HNSWErrorKind::InvalidLevel,
          fmt::format("Invalid level: {} exceeds max_levels {}", level, max_levels)};
}

HNSWError HNSWError::empty_index() {
  return {HNSWErrorKind::EmptyIndex, "Index is empty (no entry point)"};
}

HNSWError HNSWError::invalid_search_params(size_t k, size_t ef) {
  return {
      HNSWErrorKind::InvalidSearchParams,
      fmt::format("Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k", k, ef)};
}

HNSWError HNSWError::invalid_vector() {
  return {HNSWErrorKind::InvalidVector, "Vector contains invalid values (NaN or Infinity)"};
}

HNSWError HNSWError::invalid_batch_size(size_t size) {
  return {HNSWErrorKind::InvalidBatchSize,
          fmt::format("Invalid batch size: {}. Must be > 0 and < max_elements", size)};
}

HNSWError HNSWError::storage(std::string_view detail) {
  return {HNSWErrorKind::Storage, fmt::format("Storage error: {}", detail)};
}

HNSWError HNSWError::serialization(std::string_view detail) {
  return {HNSWErrorKind::Serialization, fmt::format("Serialization error: {}", detail)};
}

HNSWError HNSWError::io(std::string_view detail) {
  return {HNSWErrorKind::Io, fmt::format("IO error: {}", detail)};
}

HNSWError HNSWError::invalid_params(std::string_view detail) {
  return {HNSWErrorKind::InvalidParams, fmt::format("Invalid parameters: {}", detail)};
}

HNSWError HNSWError::internal(std::string_view detail) {
  return {HNSWErrorKind::Internal,
          fmt::format("Internal error: {}. This is a bug, please report it.", detail)};
}

}  // namespace vellox::hnsw
