/*
 * Builds fixed-length encodings of token sets. create validates a config, and the constructor
 * draws the optional projection matrix and the hyperplanes from ChaCha generators seeded from
 * config.seed, so equal configs and token dimensions give equal encoders. encode projects each
 * token once. For every repetition it picks a bucket from the Gray-coded signs of the token's
 * hyperplane products, adds the projected token into that bucket's slice of the repetition's
 * block, and in Average mode divides each nonempty bucket by its token count.
 */
#include "vellox/multivec/muvera_encoder.h"

#include <algorithm>
#include <cmath>

#include "vellox/common/chacha_rng.h"
#include "vellox/common/check.h"
#include "vellox/common/standard_normal.h"
#include "vellox/distance/kernels.h"
#include "vellox/storage/record_limits.h"

namespace vellox {
namespace {

// repetitions is a uint8_t, so seed + r never equals seed + 1'000'000 and the projection's stream
// is distinct from every repetition's.
constexpr uint64_t kProjectionSeedOffset = 1'000'000;

float next_normal(ChaChaRng& rng) { return static_cast<float>(standard_normal(rng)); }

}  // namespace

uint32_t simhash_gray_code(std::span<const float> products) {
  // One bit per product, so at most 32 products fit a uint32_t.
  VELLOX_CHECK(products.size() <= 32);
  uint32_t code = 0;
  // The first product becomes the most significant bit. Example: products {0.3, -1, 2} give 0b101
  // = 5, and 5 ^ 2 = 7.
  for (const float product : products) code = (code << 1) | (product > 0.0f ? 1u : 0u);
  return code ^ (code >> 1);
}

Result<MuveraEncoder> MuveraEncoder::create(size_t token_dim, const MultiVectorConfig& config) {
  if (token_dim == 0) {
    return make_error(ErrorKind::InvalidArgument, "Token dimension must be at least 1");
  }
  if (config.repetitions == 0) {
    return make_error(ErrorKind::InvalidArgument,
                      "repetitions must be at least 1: an encoding without repetitions is empty");
  }
  if (config.d_proj && *config.d_proj == 0) {
    return make_error(ErrorKind::InvalidArgument,
                      "d_proj must be at least 1, or None for no projection");
  }
  if (config.d_proj && *config.d_proj > token_dim) {
    return make_error(ErrorKind::InvalidArgument, "d_proj ({}) cannot exceed token_dim ({})",
                      *config.d_proj, token_dim);
  }
  // Because encoded_dimension saturates, an overflowing config also fails here instead of wrapping
  // to a small size.
  if (config.encoded_dimension(token_dim) > kMaxVectorDimension) {
    return make_error(ErrorKind::InvalidArgument,
                      "Encoded dimension of {} repetitions x 2^{} buckets x {} values exceeds "
                      "maximum {}",
                      config.repetitions, config.partition_bits,
                      config.d_proj ? *config.d_proj : token_dim, kMaxVectorDimension);
  }
  return MuveraEncoder(token_dim, config);
}

MuveraEncoder::MuveraEncoder(size_t token_dim, const MultiVectorConfig& config)
    : config_(config),
      token_dim_(token_dim),
      proj_dim_(config.d_proj ? *config.d_proj : token_dim),
      fde_dim_(config.encoded_dimension(token_dim)) {
  if (config.d_proj) {
    ChaChaRng rng(config.seed + kProjectionSeedOffset);
    const float scale = 1.0f / std::sqrt(static_cast<float>(*config.d_proj));
    // Row i holds token_dim_ floats; the dot product of row i with a token gives the token's i-th
    // projected value.
    projection_.resize(proj_dim_ * token_dim_);
    for (float& value : projection_) value = scale * next_normal(rng);
  }
  hyperplanes_.resize(size_t{config.repetitions} * config.partition_bits * proj_dim_);
  for (size_t r = 0; r < config.repetitions; ++r) {
    // Each repetition has its own seed, so its hyperplanes do not depend on how many repetitions
    // precede it.
    ChaChaRng rng(config.seed + r);
    float* planes = hyperplanes_.data() + r * config.partition_bits * proj_dim_;
    // Repetition r's planes are partition_bits consecutive rows of proj_dim_ floats, which is the
    // layout hyperplane(r, b) is read from.
    for (size_t i = 0; i < config.partition_bits * proj_dim_; ++i) planes[i] = next_normal(rng);
  }
}

std::vector<float> MuveraEncoder::encode(TokenMatrix tokens, AggMode mode) const {
  std::vector<float> out(fde_dim_, 0.0f);
  // A document without tokens encodes as all zeros of the full encoded length.
  if (tokens.empty()) return out;
  VELLOX_CHECK(tokens.dim == token_dim_, "token dimension {} != {}", tokens.dim, token_dim_);
  const PairKernel dot = dot_kernel();
  const size_t count = tokens.count();

  // The projection does not depend on the repetition: each token is
  // projected once, not once per repetition.
  std::vector<float> projected_tokens;
  // Without a projection the tokens are used as they are, since proj_dim_ then equals token_dim_.
  const float* projected = tokens.values.data();
  if (!projection_.empty()) {
    projected_tokens.resize(count * proj_dim_);
    for (size_t t = 0; t < count; ++t) {
      for (size_t i = 0; i < proj_dim_; ++i) {
        projected_tokens[t * proj_dim_ + i] =
            dot(projection_.data() + i * token_dim_, tokens.row(t).data(), token_dim_);
      }
    }
    projected = projected_tokens.data();
  }

  std::vector<float> products(config_.partition_bits);
  std::vector<uint32_t> bucket_sizes(buckets());
  for (size_t r = 0; r < config_.repetitions; ++r) {
    // Each repetition owns buckets() * proj_dim_ consecutive values, with bucket b's sum starting
    // b * proj_dim_ into the block.
    float* block = out.data() + r * buckets() * proj_dim_;
    std::fill(bucket_sizes.begin(), bucket_sizes.end(), 0u);
    for (size_t t = 0; t < count; ++t) {
      const float* p = projected + t * proj_dim_;
      for (size_t b = 0; b < products.size(); ++b)
        products[b] = dot(hyperplane(r, b), p, proj_dim_);
      const uint32_t bucket = simhash_gray_code(products);
      float* sums = block + bucket * proj_dim_;
      for (size_t i = 0; i < proj_dim_; ++i) sums[i] += p[i];
      ++bucket_sizes[bucket];
    }
    if (mode == AggMode::Average) {
      for (size_t bucket = 0; bucket < buckets(); ++bucket) {
        // Empty buckets stay zero, which also avoids dividing by zero.
        if (bucket_sizes[bucket] == 0) continue;
        const float reciprocal = 1.0f / static_cast<float>(bucket_sizes[bucket]);
        float* sums = block + bucket * proj_dim_;
        for (size_t i = 0; i < proj_dim_; ++i) sums[i] *= reciprocal;
      }
    }
  }
  return out;
}

}  // namespace vellox
