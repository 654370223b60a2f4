/*
 * Turns caller token rows into the flat arrays the multi-vector store works with.
 * checked_flat_tokens checks every row's length and finiteness before copying any row.
 * prepare_document adds the empty check, pooling, the max_tokens limit and the storage limit, then
 * encodes. checked_query_tokens adds only the empty check for searches. Each check runs before a
 * result is built, so a refusal hands the caller nothing partly built.
 */
#include "vellox/multivec/token_input.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "vellox/multivec/token_pooling.h"

namespace vellox {
namespace {

// The rows one after another, after checking each one's length and values;
// `role` names a row in messages ("Token", "Query token").
Result<std::vector<float>> checked_flat_tokens(std::span<const std::span<const float>> tokens,
                                               size_t token_dim, std::string_view role) {
  // Checking and copying are separate passes, so a bad row anywhere is reported before any values
  // are copied; the index i in messages counts from 0.
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != token_dim) {
      return make_error(ErrorKind::Dimension, "{} {} has dimension {} but expected {}", role, i,
                        tokens[i].size(), token_dim);
    }
    if (!std::all_of(tokens[i].begin(), tokens[i].end(),
                     [](float x) { return std::isfinite(x); })) {
      return make_error(ErrorKind::InvalidArgument,
                        "{} {} contains invalid values (NaN or Infinity)", role, i);
    }
  }
  std::vector<float> flat;
  flat.reserve(tokens.size() * token_dim);
  for (const std::span<const float> token : tokens)
    flat.insert(flat.end(), token.begin(), token.end());
  return flat;
}

}  // namespace

Result<PreparedDocument> prepare_document(const MuveraEncoder& encoder,
                                          const MultiVecStorage& storage,
                                          std::span<const std::span<const float>> tokens) {
  if (tokens.empty()) return make_error(ErrorKind::InvalidArgument, "Cannot store empty token set");
  const size_t dim = encoder.token_dimension();
  VELLOX_ASSIGN_OR_RETURN(std::vector<float> flat, checked_flat_tokens(tokens, dim, "Token"));
  const MultiVectorConfig& config = encoder.config();
  PreparedDocument document;
  document.tokens =
      config.pool_factor ? pool_tokens({flat, dim}, *config.pool_factor) : std::move(flat);
  // Pooling changes the row count, so kept comes from the pooled array. For example, 10 tokens
  // with pool_factor 4 pool to at most 3 rows, and max_tokens and the storage limit are checked
  // against those 3, not the original 10.
  const size_t kept = document.tokens.size() / dim;
  if (config.max_tokens && kept > *config.max_tokens) {
    return make_error(ErrorKind::InvalidArgument, "Token count {} exceeds max_tokens {}", kept,
                      *config.max_tokens);
  }
  // Checked before encoding, so the encoder runs only for a document the storage will take.
  VELLOX_TRY(storage.check_fits(kept));
  document.fde = encoder.encode_document({document.tokens, dim});
  return document;
}

Result<std::vector<float>> checked_query_tokens(std::span<const std::span<const float>> tokens,
                                                size_t token_dim) {
  if (tokens.empty()) {
    return make_error(ErrorKind::InvalidArgument, "Cannot search with empty query tokens");
  }
  return checked_flat_tokens(tokens, token_dim, "Query token");
}

}  // namespace vellox
