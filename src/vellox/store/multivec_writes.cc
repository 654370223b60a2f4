// How a multi-vector store writes, keeps and persists its documents.
//
// The token storage is indexed by record slot and grows in step with the
// record table: every write that adds a slot adds the slot's tokens with it
// (a record that moves to a new slot takes its tokens along), so slot i's
// tokens are always those of the record at slot i. A document is one log
// entry (its id, stored tokens and metadata), so its record and its tokens
// become durable together; replay encodes the tokens again, which gives the
// record's vector bit for bit.
//
// The main file keeps every token value as one data segment, the per-slot
// offsets in the manifest and the encoder's configuration under the
// "muvera_" keys; the encoder itself is rebuilt from them at open. Anything
// missing or damaged there fails the open: a store without its tokens would
// score its documents with other documents' tokens or none.
#include <algorithm>
#include <cmath>

#include "vellox/common/check.h"
#include "vellox/multivec/token_input.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/wal_entry.h"
#include "vellox/store/record_check.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

static_assert(kMaxWalTokenCount == MultiVecStorage::kMaxDocumentTokens);

// The store's records have one size: the encoding of a document.
constexpr size_t kMultiVectorM = 16;
constexpr size_t kMultiVectorEf = 100;

std::unexpected<Error> corrupt(std::string message) {
  return fail(Error(ErrorKind::Corruption, std::move(message)));
}

// The configuration stored under the "muvera_" keys; absent for a
// single-vector store. Values that do not fit their fields are damage.
Result<std::optional<MultiVectorSetup>> stored_setup(const VellFile& vell) {
  const auto token_dim = vell.get_config(kConfigMuveraTokenDim);
  if (!token_dim) return std::optional<MultiVectorSetup>();
  const auto byte_value = [&](const char* key) -> Result<std::optional<uint8_t>> {
    const auto value = vell.get_config(key);
    if (!value) return std::optional<uint8_t>();
    if (*value > UINT8_MAX) {
      return corrupt(
          fmt::format("Stored multi-vector setting {} = {} exceeds {}", key, *value, UINT8_MAX));
    }
    return std::optional<uint8_t>(static_cast<uint8_t>(*value));
  };
  // Written by every flush of a multi-vector store, with the token dimension.
  VELLOX_ASSIGN_OR_RETURN(const auto repetitions, byte_value(kConfigMuveraRepetitions));
  VELLOX_ASSIGN_OR_RETURN(const auto bits, byte_value(kConfigMuveraPartitionBits));
  if (!repetitions || !bits) {
    return corrupt("The multi-vector configuration in the main file is incomplete");
  }
  MultiVectorSetup setup;
  setup.token_dim = static_cast<size_t>(*token_dim);
  setup.config.repetitions = *repetitions;
  setup.config.partition_bits = *bits;
  setup.config.seed = vell.get_config(kConfigMuveraSeed).value_or(setup.config.seed);
  VELLOX_ASSIGN_OR_RETURN(setup.config.d_proj, byte_value(kConfigMuveraDProj));
  VELLOX_ASSIGN_OR_RETURN(setup.config.pool_factor, byte_value(kConfigMuveraPoolFactor));
  if (const auto max_tokens = vell.get_config(kConfigMuveraMaxTokens)) {
    setup.config.max_tokens = static_cast<size_t>(*max_tokens);
  }
  return std::optional<MultiVectorSetup>(setup);
}

}  // namespace

Result<VectorStoreOptions> multi_vector_store_options(size_t token_dim,
                                                      const MultiVectorConfig& config) {
  VELLOX_ASSIGN_OR_RETURN(const MuveraEncoder encoder, MuveraEncoder::create(token_dim, config));
  VectorStoreOptions options;
  options.dimensions = encoder.fde_dimension();
  options.metric = Metric::InnerProduct;
  options.m = kMultiVectorM;
  options.ef_construction = kMultiVectorEf;
  options.ef_search = kMultiVectorEf;
  options.multi_vector = MultiVectorSetup{token_dim, config};
  return options;
}

Result<VectorStore> VectorStore::multi_vector_with(size_t token_dim,
                                                   const MultiVectorConfig& config) {
  VELLOX_ASSIGN_OR_RETURN(const VectorStoreOptions options,
                          multi_vector_store_options(token_dim, config));
  return build_with_options(options);
}

Status VectorStore::set_up_multi_vector(const MultiVectorSetup& setup) {
  VELLOX_ASSIGN_OR_RETURN(MuveraEncoder encoder,
                          MuveraEncoder::create(setup.token_dim, setup.config));
  multivec_storage_.emplace(setup.token_dim);
  muvera_encoder_.emplace(std::move(encoder));
  return ok();
}

size_t VectorStore::token_dimension() const {
  return muvera_encoder_ ? muvera_encoder_->token_dimension() : 0;
}

Status VectorStore::check_single_vector_write() const {
  if (!is_multi_vector()) return ok();
  return make_error(ErrorKind::Unsupported,
                    "This is a multi-vector store: write each document as its token embeddings "
                    "(a list of token vectors), not as a single or sparse vector");
}

Result<Slot> VectorStore::set_multi_vector(std::string_view id,
                                           std::span<const std::span<const float>> tokens,
                                           Json metadata) {
  if (!is_multi_vector()) {
    return make_error(ErrorKind::Unsupported,
                      "Token embeddings need a multi-vector store: pass a single vector, or "
                      "create the store with multi_vector");
  }
  VELLOX_TRY(check_in_step());
  const ShareOnReturn share{*this};
  VELLOX_ASSIGN_OR_RETURN(PreparedDocument document,
                          prepare_document(*muvera_encoder_, *multivec_storage_, tokens));
  // Finite tokens can still sum past the float range.
  if (!std::all_of(document.fde.begin(), document.fde.end(),
                   [](float x) { return std::isfinite(x); })) {
    return make_error(ErrorKind::InvalidArgument,
                      "Token values are too large: the document's encoding is not finite");
  }
  VELLOX_ASSIGN_OR_RETURN(const std::string text,
                          checked_metadata_text(id, document.fde.size(), metadata));
  const std::optional<Slot> old_slot = live_slot(id);
  if (!files_) {
    return apply_multi_vector(id, document.fde, document.tokens, std::move(metadata), old_slot);
  }
  VELLOX_ASSIGN_OR_RETURN(
      WalEntry entry, WalEntry::insert_multi_vector(id, document.tokens, token_dimension(), text));
  std::optional<Record> replaced;
  if (old_slot) replaced = records_.get_by_slot(*old_slot);
  return files_->log.write(
      std::move(entry),
      [&] {
        return apply_multi_vector(id, document.fde, document.tokens, std::move(metadata), old_slot);
      },
      [&](Slot slot) { return take_back_multi_vector(id, slot, std::move(replaced), old_slot); },
      [&] { return checkpoint_wal(); });
}

Result<Slot> VectorStore::apply_multi_vector(std::string_view id, std::span<const float> fde,
                                             std::span<const float> tokens, Json metadata,
                                             std::optional<Slot> old_slot) {
  Result<Slot> slot = apply_set(id, fde, std::move(metadata), old_slot);
  // The record table may hold the record even when its graph insert failed:
  // its tokens go with it either way.
  if (records_.slot_count() > multivec_storage_->slot_count()) {
    const auto new_slot = static_cast<Slot>(records_.slot_count() - 1);
    const Status put = multivec_storage_->put(new_slot, {tokens, token_dimension()});
    VELLOX_CHECK(put.has_value(), "tokens checked to fit were refused: {}", put.error().text());
  }
  check_token_lockstep();
  return slot;
}

Status VectorStore::take_back_multi_vector(std::string_view id, Slot slot,
                                           std::optional<Record> replaced,
                                           std::optional<Slot> old_slot) {
  const bool had_record = replaced.has_value();
  Status taken_back = take_back_set(id, slot, std::move(replaced));
  // The record written back took a new slot, which takes its old tokens.
  if (had_record && records_.slot_count() > multivec_storage_->slot_count()) {
    move_tokens(old_slot, static_cast<Slot>(records_.slot_count() - 1));
  }
  check_token_lockstep();
  return taken_back;
}

void VectorStore::move_tokens(std::optional<Slot> from, Slot to) {
  std::optional<TokenMatrix> tokens;
  if (from) tokens = multivec_storage_->get_tokens(*from);
  const Status put = multivec_storage_->put(to, tokens.value_or(TokenMatrix{}));
  // Tokens already held fit again: the limits count documents, not copies.
  VELLOX_CHECK(put.has_value(), "stored tokens could not move: {}", put.error().text());
}

void VectorStore::check_token_lockstep() const {
  if (!multivec_storage_) return;
  VELLOX_CHECK(multivec_storage_->slot_count() == records_.slot_count(),
               "token storage has {} slots, the record table {}", multivec_storage_->slot_count(),
               records_.slot_count());
}

Status VectorStore::replay_multi_vector(const WalEntry& entry) {
  auto document = parse_wal_insert_multi_vector(entry.data);
  // Undecodable payloads are skipped like entries whose checksum fails.
  if (!document) return ok();
  if (!is_multi_vector() || document->token_dim != token_dimension()) {
    return corrupt(
        fmt::format("The log holds a document of {}-dimensional tokens for '{}', but "
                    "the store keeps {}-dimensional tokens",
                    document->token_dim, document->id, token_dimension()));
  }
  const std::vector<float> fde =
      muvera_encoder_->encode_document({document->tokens, document->token_dim});
  auto slot = records_.set(document->id, fde, metadata_from_text(document->metadata));
  if (!slot) {
    return fail(std::move(slot).error().prefixed(
        fmt::format("Failed to replay the log entry for '{}'", document->id)));
  }
  if (Status put = multivec_storage_->put(*slot, {document->tokens, document->token_dim}); !put) {
    return fail(std::move(put).error().prefixed(
        fmt::format("Failed to replay the tokens of '{}'", document->id)));
  }
  return ok();
}

Status VectorStore::load_multi_vector() {
  VellFile& vell = files_->vell;
  VELLOX_ASSIGN_OR_RETURN(const std::optional<MultiVectorSetup> setup, stored_setup(vell));
  if (!setup) return ok();
  if (Status built = set_up_multi_vector(*setup); !built) {
    return fail(std::move(built).error().prefixed("Failed to rebuild the multi-vector encoder"));
  }
  const std::optional<ByteBuffer>& offsets = vell.manifest().multivec_offsets;
  if (!offsets) {
    if (records_.slot_count() == 0) return ok();
    return corrupt(fmt::format("The multi-vector token offsets are missing from {}", vell.path()));
  }
  ByteBuffer token_bytes;
  if (const auto location = vell.find_segment(SegmentType::MultiVectors)) {
    VELLOX_ASSIGN_OR_RETURN(token_bytes, vell.read_segment(*location));
  }
  auto storage = MultiVecStorage::from_bytes(token_bytes, *offsets, setup->token_dim);
  if (!storage) {
    return fail(std::move(storage).error().prefixed(
        fmt::format("Failed to load the multi-vector tokens of {}", vell.path())));
  }
  if (storage->slot_count() != records_.slot_count()) {
    return corrupt(fmt::format("The multi-vector tokens of {} cover {} slots, the records {}",
                               vell.path(), storage->slot_count(), records_.slot_count()));
  }
  multivec_storage_ = std::move(*storage);
  return ok();
}

void VectorStore::put_multi_vector_contents(VellContents& contents,
                                            std::vector<std::byte>& token_bytes) {
  if (!is_multi_vector()) return;
  check_token_lockstep();
  VellFile& vell = files_->vell;
  const MultiVectorConfig& config = muvera_encoder_->config();
  vell.put_config(kConfigMuveraRepetitions, config.repetitions);
  vell.put_config(kConfigMuveraPartitionBits, config.partition_bits);
  vell.put_config(kConfigMuveraSeed, config.seed);
  vell.put_config(kConfigMuveraTokenDim, token_dimension());
  if (config.d_proj) vell.put_config(kConfigMuveraDProj, *config.d_proj);
  if (config.pool_factor) vell.put_config(kConfigMuveraPoolFactor, *config.pool_factor);
  if (config.max_tokens) vell.put_config(kConfigMuveraMaxTokens, *config.max_tokens);
  token_bytes = multivec_storage_->vectors_to_bytes();
  contents.multivec_bytes = token_bytes;
  contents.manifest.multivec_offsets = multivec_storage_->offsets_to_bytes();
}

void VectorStore::compact_tokens(std::span<const Slot> old_to_new) {
  if (!multivec_storage_) return;
  // A new slot without a source (none is expected) names no stored slot,
  // and so gets no tokens.
  std::vector<uint32_t> kept(records_.slot_count(), RecordStore::kNoSlot);
  for (size_t old = 0; old < old_to_new.size(); ++old) {
    if (old_to_new[old] != RecordStore::kNoSlot) kept[old_to_new[old]] = static_cast<Slot>(old);
  }
  multivec_storage_->compact(kept);
  check_token_lockstep();
}

}  // namespace vellox
