// The token embeddings of a multi-vector store's documents, kept so that
// candidates found by their encodings can be scored exactly.
//
// Indexed by record slot, in step with the record table: entry i holds the
// tokens of slot i, and a slot without a document (or one written without
// tokens) has an empty entry. Tokens of deleted or replaced records stay
// until compaction renumbers the slots. All documents' values sit in one
// array, `dim` floats per token; each entry names its first token and count.
//
// Stored bytes:
//   tokens   every float of every token in order, 4 bytes little-endian each
//   offsets  per slot, in slot order: first token (u32 LE), token count (u16 LE)
//
// Not thread-safe: the store's lock guards it (writes exclusive, reads shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vellox/common/result.h"
#include "vellox/multivec/token_matrix.h"
#include "vellox/storage/vell_manifest.h"

namespace vellox {

class MultiVecStorage {
 public:
  // Tokens one document may keep.
  static constexpr size_t kMaxDocumentTokens = std::numeric_limits<uint16_t>::max();
  // The main file stores all token values as one data segment, whose length
  // field is 32 bits: a store holding more could not be written.
  static constexpr uint64_t kMaxTokenBytes =
      std::numeric_limits<decltype(NodeLocation::length)>::max();

  // REQUIRES: dim > 0.
  explicit MultiVecStorage(size_t dim);

  // Whether put() would take a document of `token_count` tokens. The store
  // asks before it writes the record, so that a refused document changes
  // nothing.
  // Fails (ErrorKind::InvalidArgument) with "Token count overflow (>65K
  // tokens per doc)" and "Multi-vector token storage full".
  Status check_fits(size_t token_count) const;
  // Stores `tokens` as the document of `slot`; slots between slot_count()
  // and `slot` get empty entries. Fails as check_fits() does, changing nothing.
  // `tokens` may be another slot's, from get_tokens().
  // REQUIRES: slot >= slot_count() (a replaced record moves to a new slot),
  // tokens.dim == dim().
  Status put(uint32_t slot, TokenMatrix tokens);

  // The tokens of `slot` (possibly none); absent past the last entry.
  std::optional<TokenMatrix> get_tokens(uint32_t slot) const;

  size_t dim() const { return dim_; }
  size_t slot_count() const { return offsets_.size(); }
  size_t token_count() const { return vectors_.size() / dim_; }

  std::vector<std::byte> vectors_to_bytes() const;
  std::vector<std::byte> offsets_to_bytes() const;
  // Reads what vectors_to_bytes() and offsets_to_bytes() wrote. Fails
  // (ErrorKind::Corruption) for blobs that are not whole values ("Vector
  // bytes not aligned to f32", "Offset bytes not aligned to (u32, u16)"), a
  // value count that is not whole tokens ("Vector count {} not divisible by
  // dimension {}") and an entry naming tokens past the stored ones.
  static Result<MultiVecStorage> from_bytes(std::span<const std::byte> vectors,
                                            std::span<const std::byte> offsets, size_t dim);

  // Renumbers the slots as compaction does: new slot i gets the tokens of old
  // slot kept[i] (none when it had no entry); the tokens of every other slot
  // are dropped.
  void compact(std::span<const uint32_t> kept);

 private:
  struct TokenRange {
    uint32_t start = 0;  // first token, counted in tokens
    uint16_t count = 0;
  };

  size_t dim_;
  std::vector<float> vectors_;
  std::vector<TokenRange> offsets_;
};

}  // namespace vellox
