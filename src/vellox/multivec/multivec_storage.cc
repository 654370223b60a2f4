/*
 * Stores every document's token floats in one vector plus a per-slot (first token, count) entry.
 * put appends a document, get_tokens returns a view into the shared vector, compact rebuilds both
 * arrays in a new slot order, and the byte functions write and validate the two blobs separately.
 */
#include "vellox/multivec/multivec_storage.h"

#include <algorithm>
#include <functional>

#include "vellox/common/byte_reader.h"
#include "vellox/common/byte_writer.h"
#include "vellox/common/check.h"

namespace vellox {
namespace {

// Six bytes per entry: a u32 and a u16 written back to back without padding.
constexpr size_t kOffsetEntryBytes = sizeof(uint32_t) + sizeof(uint16_t);

Error corruption(std::string message) { return Error(ErrorKind::Corruption, std::move(message)); }

}  // namespace

MultiVecStorage::MultiVecStorage(size_t dim) : dim_(dim) { VELLOX_CHECK(dim > 0); }

Status MultiVecStorage::check_fits(size_t token_count) const {
  if (token_count > kMaxDocumentTokens) {
    return fail(Error(ErrorKind::InvalidArgument,
                      fmt::format("{} tokens, maximum {}", token_count, kMaxDocumentTokens))
                    .context("Token count overflow (>65K tokens per doc)"));
  }
  // Below this limit every token's index also fits the 32-bit first-token
  // field of an entry.
  const uint64_t bytes = (uint64_t{vectors_.size()} + token_count * dim_) * sizeof(float);
  if (bytes > kMaxTokenBytes) {
    return fail(Error(ErrorKind::InvalidArgument,
                      fmt::format("{} bytes of tokens, maximum {}", bytes, kMaxTokenBytes))
                    .context("Multi-vector token storage full"));
  }
  return ok();
}

Status MultiVecStorage::put(uint32_t slot, TokenMatrix tokens) {
  // Entries are only appended; an existing slot is never rewritten.
  VELLOX_CHECK(slot >= offsets_.size(), "slot {} already has an entry", slot);
  VELLOX_CHECK(tokens.empty() || tokens.dim == dim_);
  VELLOX_TRY(check_fits(tokens.count()));
  // Slots skipped between the old size and this one get default entries, which have zero tokens.
  offsets_.resize(size_t{slot} + 1);
  // The start is taken before vectors_ grows; both casts fit because check_fits passed.
  offsets_[slot] = {static_cast<uint32_t>(token_count()), static_cast<uint16_t>(tokens.count())};
  // The tokens may be another slot's, read from this storage (a record that
  // moves to a new slot keeps its tokens): they are found again by position
  // once the array has grown, which may move it.
  const float* source = tokens.values.data();
  const size_t old_size = vectors_.size();
  const bool from_here = !tokens.empty() &&
                         std::greater_equal<const float*>()(source, vectors_.data()) &&
                         std::less<const float*>()(source, vectors_.data() + old_size);
  // The source's position is recorded as an index because the resize below may reallocate and
  // invalidate the pointer.
  const size_t from = from_here ? static_cast<size_t>(source - vectors_.data()) : 0;
  vectors_.resize(old_size + tokens.values.size());
  // The source lies wholly before old_size, so it never overlaps the destination.
  std::copy_n(from_here ? vectors_.data() + from : source, tokens.values.size(),
              vectors_.data() + old_size);
  return ok();
}

std::optional<TokenMatrix> MultiVecStorage::get_tokens(uint32_t slot) const {
  if (slot >= offsets_.size()) return std::nullopt;
  const TokenRange range = offsets_[slot];
  // The returned span points into vectors_, so a later put or compact may invalidate it. An empty
  // entry yields a zero-length span.
  return TokenMatrix{std::span(vectors_).subspan(size_t{range.start} * dim_, range.count * dim_),
                     dim_};
}

std::vector<std::byte> MultiVecStorage::vectors_to_bytes() const {
  ByteWriter writer;
  writer.put_f32s(vectors_);
  return writer.take();
}

std::vector<std::byte> MultiVecStorage::offsets_to_bytes() const {
  ByteWriter writer;
  for (const TokenRange& range : offsets_) {
    writer.put_u32(range.start);
    writer.put_u16(range.count);
  }
  return writer.take();
}

Result<MultiVecStorage> MultiVecStorage::from_bytes(std::span<const std::byte> vectors,
                                                    std::span<const std::byte> offsets,
                                                    size_t dim) {
  if (vectors.size() % sizeof(float) != 0) {
    return fail(corruption("Vector bytes not aligned to f32"));
  }
  if (offsets.size() % kOffsetEntryBytes != 0) {
    return fail(corruption("Offset bytes not aligned to (u32, u16)"));
  }
  const size_t float_count = vectors.size() / sizeof(float);
  // With no floats and dim 0 this check passes, and the next one rejects it.
  if (float_count != 0 && (dim == 0 || float_count % dim != 0)) {
    return make_error(ErrorKind::Corruption, "Vector count {} not divisible by dimension {}",
                      float_count, dim);
  }
  if (dim == 0) return make_error(ErrorKind::Corruption, "Token dimension is 0");
  MultiVecStorage storage(dim);
  ByteReader vector_reader(vectors, ShortInput::kFillWholeBuffer);
  VELLOX_ASSIGN_OR_RETURN(storage.vectors_, vector_reader.get_array<float>(float_count));
  const size_t tokens = storage.token_count();
  ByteReader offset_reader(offsets, ShortInput::kFillWholeBuffer);
  // The entry count comes from the byte size, which was checked to be a multiple of six, so the
  // reads below cannot run short.
  storage.offsets_.resize(offsets.size() / kOffsetEntryBytes);
  for (size_t slot = 0; slot < storage.offsets_.size(); ++slot) {
    TokenRange& range = storage.offsets_[slot];
    VELLOX_ASSIGN_OR_RETURN(range.start, offset_reader.get_u32());
    VELLOX_ASSIGN_OR_RETURN(range.count, offset_reader.get_u16());
    // Summed in 64 bits so that, for example, start 4294967295 plus count 1 cannot wrap past the
    // check.
    if (uint64_t{range.start} + range.count > tokens) {
      return make_error(ErrorKind::Corruption,
                        "Token offsets of slot {} ({} tokens from token {}) run past the {} "
                        "stored tokens",
                        slot, range.count, range.start, tokens);
    }
  }
  return storage;
}

void MultiVecStorage::compact(std::span<const uint32_t> kept) {
  std::vector<float> vectors;
  std::vector<TokenRange> offsets(kept.size());
  for (size_t slot = 0; slot < kept.size(); ++slot) {
    const std::optional<TokenMatrix> tokens = get_tokens(kept[slot]);
    if (!tokens || tokens->empty()) continue;
    // Starts are recounted from zero in kept order. Slots with no tokens keep the default {0, 0}.
    offsets[slot] = {static_cast<uint32_t>(vectors.size() / dim_),
                     static_cast<uint16_t>(tokens->count())};
    vectors.insert(vectors.end(), tokens->values.begin(), tokens->values.end());
  }
  // Replacing the vectors invalidates every span previously returned by get_tokens.
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
}

}  // namespace vellox
