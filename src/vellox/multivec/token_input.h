// The checks a multi-vector store makes on the tokens it is given, before
// anything is written or searched, and the form it keeps them in.
//
// Tokens arrive one row per token and rows may differ in length (a list of
// lists from the caller), so each row is checked; what passes is returned
// as one flat array the encoder, the storage and the scorer take.
#pragma once

#include <span>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/multivec/multivec_storage.h"
#include "vellox/multivec/muvera_encoder.h"

namespace vellox {

// What the store writes for one document: its tokens as kept (pooled when
// the configuration says so) and their encoding, the record's vector.
struct PreparedDocument {
  std::vector<float> tokens;
  std::vector<float> fde;
};

// Checks a document's tokens in order: some tokens ("Cannot store empty
// token set"), each of the encoder's dimension ("Token {} has dimension {}
// but expected {}", ErrorKind::Dimension, the first such token), finite
// values ("Token {} contains invalid values (NaN or Infinity)"); then pools
// them and checks what is kept against max_tokens ("Token count {} exceeds
// max_tokens {}") and against what `storage` can take. A document refused
// here changes nothing, so no record is ever written without its tokens.
Result<PreparedDocument> prepare_document(const MuveraEncoder& encoder,
                                          const MultiVecStorage& storage,
                                          std::span<const std::span<const float>> tokens);

// Checks query tokens: some tokens ("Cannot search with empty query
// tokens"), each of `token_dim` values ("Query token {} has dimension {} but
// expected {}", ErrorKind::Dimension), finite values ("Query token {}
// contains invalid values (NaN or Infinity)"). Returns them flat.
Result<std::vector<float>> checked_query_tokens(std::span<const std::span<const float>> tokens,
                                                size_t token_dim);

}  // namespace vellox
