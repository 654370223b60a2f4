/*
 * Trains and applies the SQ8 affine mapping. Training samples components in order, sorts them, and
 * derives offset and scale from the 1st and 99th percentiles. quantize_into turns each float into
 * a clamped, rounded byte, and dequantize_into maps a code back to offset + scale * c.
 * prepare_query_into packs a query's codes, code sum and float squared norm into a QueryPrep,
 * which the quantized distances combine with stored codes.
 */
#include "vellox/hnsw/scalar_params.h"

#include <algorithm>
#include <cmath>

#include "vellox/distance/kernels.h"

namespace vellox::hnsw {
namespace {

// Below this range the percentiles are taken to coincide.
constexpr float kMinRange = 1e-7f;

}  // namespace

Result<ScalarParams> ScalarParams::train_with_percentiles(
    std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) {
    return make_error(ErrorKind::InvalidArgument, "Need at least one vector to train");
  }
  const size_t d = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != d) {
      return make_error(ErrorKind::InvalidArgument, "All vectors must have same dimensions");
    }
  }
  if (d > kMaxDimensions) {
    return make_error(ErrorKind::InvalidArgument,
                      "SQ8 quantization supports at most 65,535 dimensions");
  }

  // Every step-th component of all vectors in order, at most kMaxSamples.
  const size_t total = vectors.size() * d;
  // For example, 3000 vectors of 100 components give total 300000 and step 3, so positions 0, 3,
  // ..., 299997 yield exactly 100000 samples. Because the step is truncated, a total below 2 *
  // kMaxSamples gets step 1, and the sample is then only the leading kMaxSamples components.
  const size_t step = total > kMaxSamples ? total / kMaxSamples : 1;
  std::vector<float> sample;
  sample.reserve(std::min(total, kMaxSamples));
  for (size_t position = 0; position < total && sample.size() < kMaxSamples; position += step) {
    sample.push_back(vectors[position / d][position % d]);
  }
  if (sample.empty()) {
    // Vectors of no components: nothing to map, any mapping serves.
    return ScalarParams{0, 1.0f / 255.0f, -0.5f};
  }
  std::sort(sample.begin(), sample.end());

  // Percentile positions are computed in 32-bit float and truncated.
  const size_t g = sample.size();
  const auto position_of = [g](float fraction) {
    // The min keeps the index in bounds. For example, with g = 10, fraction 0.01 gives index 0 and
    // fraction 0.99 gives 9.9, truncated to 9.
    return std::min(g - 1, static_cast<size_t>(static_cast<float>(g) * fraction));
  };
  const float lo = sample[position_of(0.01f)];
  const float range = sample[position_of(0.99f)] - lo;
  ScalarParams params;
  params.dimensions = static_cast<uint32_t>(d);
  // With a near-zero range, lo lands about halfway up the code range (about 127.5 before
  // rounding), so values within half a unit either side stay unclamped.
  if (range < kMinRange) {
    params.offset = lo - 0.5f;
    params.scale = 1.0f / 255.0f;
  } else {
    params.offset = lo;
    params.scale = range / 255.0f;
  }
  return params;
}

void ScalarParams::quantize_into(std::span<const float> vector, std::span<uint8_t> out) const {
  const float inverse = 1.0f / scale;
  for (size_t i = 0; i < vector.size(); ++i) {
    float q = (vector[i] - offset) * inverse;
    // Clamped to 0..255; a NaN (from an infinite trained range) becomes 0.
    q = q > 0.0f ? std::min(q, 255.0f) : 0.0f;
    out[i] = static_cast<uint8_t>(std::round(q));  // halves away from zero
  }
}

std::vector<uint8_t> ScalarParams::quantize(std::span<const float> vector) const {
  std::vector<uint8_t> codes(vector.size());
  quantize_into(vector, codes);
  return codes;
}

void ScalarParams::dequantize_into(std::span<const uint8_t> codes, std::span<float> out) const {
  for (size_t i = 0; i < codes.size(); ++i) out[i] = offset + scale * static_cast<float>(codes[i]);
}

std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> values(codes.size());
  dequantize_into(codes, values);
  return values;
}

void ScalarParams::prepare_query_into(std::span<const float> query, QueryPrep& prep) const {
  prep.quantized.resize(query.size());
  quantize_into(query, prep.quantized);
  // The norm comes from the float query, not its codes, as the distance formula in Sq8Distance
  // expects.
  prep.norm_sq = norm_squared(query.data(), query.size());
  prep.sum = code_sum(prep.quantized);
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prepare_query_into(query, prep);
  return prep;
}

int32_t code_sum(std::span<const uint8_t> codes) {
  int32_t sum = 0;
  for (const uint8_t c : codes) sum += c;
  return sum;
}

}  // namespace vellox::hnsw
