// The error of every graph and segment operation. Each value has a kind, so
// callers can branch on it, and a fixed message text, which the store passes
// on unchanged (the Python layer maps errors by their text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vellox/common/result.h"

namespace vellox::hnsw {

enum class HNSWErrorKind : uint8_t {
  DimensionMismatch,
  VectorNotFound,
  NodeNotFound,
  InvalidLevel,
  EmptyIndex,
  InvalidSearchParams,
  InvalidVector,
  InvalidBatchSize,
  Storage,
  Serialization,
  Io,
  InvalidParams,
  Internal,
};

class HNSWError {
 public:
  static HNSWError dimension_mismatch(size_t expected, size_t actual);
  static HNSWError vector_not_found(uint32_t id);
  static HNSWError node_not_found(uint32_t id);
  static HNSWError invalid_level(size_t level, size_t max_levels);
  static HNSWError empty_index();
  static HNSWError invalid_search_params(size_t k, size_t ef);
  static HNSWError invalid_vector();
  static HNSWError invalid_batch_size(size_t size);
  static HNSWError storage(std::string_view detail);
  static HNSWError serialization(std::string_view detail);
  static HNSWError io(std::string_view detail);
  static HNSWError invalid_params(std::string_view detail);
  static HNSWError internal(std::string_view detail);

  HNSWErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The store-level error with the same message.
  Error to_error() const { return Error(message_); }
  // Lets a Result-returning caller propagate a graph error with VELLOX_TRY.
  operator Error() const { return to_error(); }  // NOLINT(google-explicit-constructor)

 private:
  HNSWError(HNSWErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  HNSWErrorKind kind_;
  std::string message_;
};

template <typename T>
using HNSWResult = std::expected<T, HNSWError>;

inline std::unexpected<HNSWError> fail(HNSWError error) {
  return std::unexpected<HNSWError>(std::move(error));
}

}  // namespace vellox::hnsw
