// The fixed-dimensional encoding of a set of token embeddings: one vector
// whose inner product with another set's encoding approximates the summed
// best-match similarity of the two sets, so that the single-vector graph can
// find candidates for multi-vector documents.
//
// Every token is (optionally) projected to d_proj dimensions by a random
// matrix, then hashed by the signs of its inner products with partition_bits
// random hyperplanes into one of 2^partition_bits buckets; per bucket the
// tokens are summed (queries) or averaged (documents). The blocks of
// `repetitions` independent hashings are concatenated.
//
// The random matrices are drawn from ChaChaRng streams (seed + 1,000,000 for
// the projection, seed + r for repetition r) as standard normals narrowed to
// float, so an encoder is fully determined by its configuration and token
// dimension; stored encodings depend on that staying true.
//
// Immutable after creation; encode() may be called from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/multivec/multi_vector_config.h"
#include "vellox/multivec/token_matrix.h"

namespace vellox {

enum class AggMode : uint8_t { Sum = 0, Average = 1 };

// The bucket of a token from its hyperplane products, the first the most
// significant bit (set when the product is above 0; zero and NaN give 0),
// as a Gray code. REQUIRES: at most 32 values.
uint32_t simhash_gray_code(std::span<const float> products);

class MuveraEncoder {
 public:
  // Fails (ErrorKind::InvalidArgument) for a token dimension of 0, no
  // repetitions, d_proj 0, "d_proj ({}) cannot exceed token_dim ({})", and
  // an encoded dimension above the largest vector a record may hold.
  static Result<MuveraEncoder> create(size_t token_dim, const MultiVectorConfig& config);

  // fde_dimension() floats; all zero for no tokens.
  // REQUIRES: tokens.dim == token_dimension() (callers check each token).
  std::vector<float> encode(TokenMatrix tokens, AggMode mode) const;
  std::vector<float> encode_query(TokenMatrix tokens) const { return encode(tokens, AggMode::Sum); }
  std::vector<float> encode_document(TokenMatrix tokens) const {
    return encode(tokens, AggMode::Average);
  }

  const MultiVectorConfig& config() const { return config_; }
  size_t token_dimension() const { return token_dim_; }
  size_t fde_dimension() const { return fde_dim_; }

 private:
  MuveraEncoder(size_t token_dim, const MultiVectorConfig& config);

  size_t buckets() const { return size_t{1} << config_.partition_bits; }
  // Hyperplane b of repetition r.
  const float* hyperplane(size_t r, size_t b) const {
    return hyperplanes_.data() + (r * config_.partition_bits + b) * proj_dim_;
  }

  MultiVectorConfig config_;
  size_t token_dim_;
  size_t proj_dim_;
  size_t fde_dim_;
  // repetitions x partition_bits x proj_dim
  std::vector<float> hyperplanes_;
  // d_proj x token_dim; empty without a projection.
  std::vector<float> projection_;
};

}  // namespace vellox
