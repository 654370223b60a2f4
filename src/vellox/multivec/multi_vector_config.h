// How a multi-vector store encodes and keeps its documents. Immutable once
// the store exists: it is persisted with the store, and the encoder is
// rebuilt from it and the token dimension at every open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vellox {

struct MultiVectorConfig {
  // Independent SimHash repetitions, concatenated in the encoding.
  uint8_t repetitions = 8;
  // Hyperplanes per repetition; a repetition has 2^partition_bits buckets.
  uint8_t partition_bits = 4;
  // Dimension every token is projected to first; absent: no projection.
  std::optional<uint8_t> d_proj = 16;
  // Seed of all random matrices.
  uint64_t seed = 42;
  // Stored documents are pooled to about 1/pool_factor of their tokens.
  std::optional<uint8_t> pool_factor;
  // Most tokens a stored document may keep (after pooling).
  std::optional<size_t> max_tokens;

  // repetitions * 2^partition_bits * (d_proj, or token_dim without one),
  // saturated at the largest uint64_t.
  uint64_t encoded_dimension(size_t token_dim) const;
};

}  // namespace vellox
