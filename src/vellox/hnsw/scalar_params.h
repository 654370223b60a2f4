// Scalar quantization (SQ8): one affine mapping per graph turns every float
// component into a one-byte code, code c standing for offset + scale * c.
// The mapping is trained once, from the first vectors a graph receives, and
// never changes afterwards.
//
// Graph search compares a prepared query (its codes, the sum of its codes
// and the squared norm of the float query) with stored codes through one
// integer dot product; see Sq8Distance in sq8_distance.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/result.h"

namespace vellox::hnsw {

// A query ready for quantized distances.
struct QueryPrep {
  std::vector<uint8_t> quantized;  // the query's codes
  float norm_sq = 0.0f;            // squared norm of the float query
  int32_t sum = 0;                 // sum of the codes
};

struct ScalarParams {
  // Codes hold one byte per component and their dot product must fit 32
  // bits (255 * 255 * d).
  static constexpr size_t kMaxDimensions = 65535;
  // Training looks at no more components than this.
  static constexpr size_t kMaxSamples = 100000;

  uint32_t dimensions = 0;
  float scale = 0.0f;
  float offset = 0.0f;

  // Maps the 1st percentile of a sample of all components to code 0 and the
  // 99th to code 255. A sample whose percentiles (nearly) coincide gets a
  // unit-wide range centred on that value instead.
  static Result<ScalarParams> train_with_percentiles(
      std::span<const std::span<const float>> vectors);

  // Codes of `vector`, rounded to nearest (ties away from zero) and clamped
  // to 0..255. REQUIRES: out.size() == vector.size().
  void quantize_into(std::span<const float> vector, std::span<uint8_t> out) const;
  std::vector<uint8_t> quantize(std::span<const float> vector) const;
  // offset + scale * c for every code (a multiply, then an add).
  void dequantize_into(std::span<const uint8_t> codes, std::span<float> out) const;
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
  // Fills `prep` for `query`, reusing its storage.
  void prepare_query_into(std::span<const float> query, QueryPrep& prep) const;
  QueryPrep prepare_query(std::span<const float> query) const;
};

// Sum of a vector's codes.
int32_t code_sum(std::span<const uint8_t> codes);

}  // namespace vellox::hnsw
