/*
 * Builds the graph index's Error values: each function pairs one ErrorKind with a message
 * formatted from its arguments and checks nothing itself, so the caller decides when a condition
 * holds.
 */
#include "vellox/hnsw/hnsw_error.h"

#include <fmt/format.h>

namespace vellox::hnsw::graph_error {

Error dimension_mismatch(size_t expected, size_t actual) {
  return Error(ErrorKind::Dimension,
               fmt::format("Dimension mismatch: expected {}, got {}", expected, actual));
}

Error vector_not_found(uint32_t id) {
  return Error(ErrorKind::NotFound, fmt::format("Vector not found: id {}", id));
}

Error node_not_found(uint32_t id) {
  return Error(ErrorKind::NotFound, fmt::format("Node not found: id {}", id));
}

// Reported as Internal rather than InvalidArgument, so a level beyond max_levels is treated as a
// fault inside the index, not as bad caller input.
Error invalid_level(size_t level, size_t max_levels) {
  return Error(ErrorKind::Internal,
               fmt::format("Invalid level: {} exceeds max_levels {}", level, max_levels));
}

Error empty_index() { return Error(ErrorKind::InvalidArgument, "Index is empty (no entry point)"); }

// The message states the rule k > 0 and ef >= k, but the caller tests it; for example, k=10 and
// ef=5 yields "k=10, ef=5".
Error invalid_search_params(size_t k, size_t ef) {
  return Error(
      ErrorKind::InvalidArgument,
      fmt::format("Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k", k, ef));
}

Error invalid_vector() {
  return Error(ErrorKind::InvalidArgument, "Vector contains invalid values (NaN or Infinity)");
}

Error invalid_batch_size(size_t size) {
  return Error(ErrorKind::InvalidArgument,
               fmt::format("Invalid batch size: {}. Must be > 0 and < max_elements", size));
}

// Shares the "Storage error:" prefix with storage_corruption but carries Unsupported instead of
// Corruption, so only the kind tells the two apart.
Error storage(std::string_view detail) {
  return Error(ErrorKind::Unsupported, fmt::format("Storage error: {}", detail));
}

Error storage_corruption(std::string_view detail) {
  return Error(ErrorKind::Corruption, fmt::format("Storage error: {}", detail));
}

Error serialization(std::string_view detail) {
  return Error(ErrorKind::Corruption, fmt::format("Serialization error: {}", detail));
}

Error io(std::string_view detail) {
  return Error(ErrorKind::Io, fmt::format("IO error: {}", detail));
}

Error invalid_params(std::string_view detail) {
  return Error(ErrorKind::InvalidArgument, fmt::format("Invalid parameters: {}", detail));
}

Error internal(std::string_view detail) {
  return Error(ErrorKind::Internal,
               fmt::format("Internal error: {}. This is a bug, please report it.", detail));
}

}  // namespace vellox::hnsw::graph_error
