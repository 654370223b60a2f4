// Sparse vectors of records: attaching them, keeping them with their
// records as these move, and bringing them back at open. A sparse write is
// logged as one entry holding the whole record and its sparse vector, so a
// crash loses no acknowledged sparse vector; the index itself is saved with
// every flush (and every checkpoint, which for a store with sparse vectors
// is a flush without the graphs).
#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"
#include "vellox/storage/wal_entry.h"
#include "vellox/store/record_check.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {

// Idempotent: the empty index is created only the first time, so sparse vectors already held
// survive later calls made before each insert.
void VectorStore::enable_sparse() {
  if (!sparse_index_) sparse_index_.emplace();
}

// Called when a record changes slot: its index entry follows it to `to`, but the sparse-only mark
// is only cleared at `from` and never set at `to`.
void VectorStore::carry_sparse(Slot from, Slot to) {
  if (sparse_index_) sparse_index_->remap_slot(from, to);
  // A record re-written with a dense vector has one from then on.
  sparse_only_.remove(from);
}

// Clears both the index entry and the sparse-only mark; with no index, only the mark is cleared.
void VectorStore::drop_sparse(Slot slot) {
  if (sparse_index_) sparse_index_->remove(slot);
  sparse_only_.remove(slot);
}

// Applies a compaction's slot map. A marked slot that lies past the map or maps to kNoSlot loses
// its mark. For example, the map {0→0, 1→kNoSlot, 2→1} turns marks {1, 2} into {1}.
void VectorStore::renumber_sparse(const RecordStore::SlotMap& old_to_new) {
  if (sparse_index_) sparse_index_->compact(old_to_new);
  Bitmap renumbered;
  for (BitmapCursor cursor(sparse_only_); cursor.has_value(); cursor.advance()) {
    const Slot slot = cursor.value();
    if (slot < old_to_new.size() && old_to_new[slot] != RecordStore::kNoSlot) {
      renumbered.add(old_to_new[slot]);
    }
  }
  sparse_only_ = std::move(renumbered);
}

// Builds the log entry that holds the whole record. With no `sparse` given, it falls back to the
// slot's stored sparse vector. Without either one it writes a plain insert.
Result<WalEntry> VectorStore::record_entry(Slot slot, std::string_view metadata_text,
                                           const SparseVector* sparse) const {
  const std::string& id = records_.entry(slot).id;
  if (sparse == nullptr && sparse_index_) sparse = sparse_index_->get(slot);
  if (sparse == nullptr) return WalEntry::insert_node(id, records_.vector(slot), metadata_text);
  // The sparse-only flag comes from whether the slot lacks a dense vector, so replay can restore
  // the mark.
  return WalEntry::insert_sparse(id, records_.vector(slot), metadata_text, !has_dense_vector(slot),
                                 sparse->indices(), sparse->values());
}

// Returns the index bytes with the sparse-only bitmap appended. restore_sparse_index finds the
// bitmap through the index's consumed byte count. The result is nullopt when sparse was never
// enabled.
std::optional<std::vector<std::byte>> VectorStore::sparse_bytes() const {
  if (!sparse_index_) return std::nullopt;
  std::vector<std::byte> bytes = sparse_index_->to_bytes();
  CodecWriter w;
  w.put_bitmap(sparse_only_);
  const std::vector<std::byte> marks = w.take();
  bytes.insert(bytes.end(), marks.begin(), marks.end());
  return bytes;
}

// A live id gets its sparse vector replaced in place. An unknown id becomes a new sparse-only
// record whose dense vector is all zeros of the store dimension.
Status VectorStore::set_sparse(std::string_view id, SparseVector sparse,
                               std::optional<Json> metadata) {
  VELLOX_TRY(check_in_step());
  const std::optional<Slot> slot = live_slot(id);
  if (slot) {
    return set_sparse_of_record(*slot, std::move(sparse), std::move(metadata));
  }
  const size_t dims = records_.dimensions();
  if (dims == 0) {
    // A zero-length placeholder would break every dense scan once the
    // first dense vector fixes the dimension.
    return make_error(ErrorKind::InvalidValue,
                      "Cannot add the sparse-only record '{}' before the store's dimension is "
                      "known: open the database with dimensions, or write a dense vector first",
                      id);
  }
  const Json kept = metadata ? std::move(*metadata) : default_metadata();
  const std::vector<float> zeros(dims, 0.0f);
  // Metadata is validated before anything changes, so a bad value fails with the store untouched.
  VELLOX_ASSIGN_OR_RETURN(const std::string text, checked_metadata_text(id, dims, kept));
  // Order inside apply: add the record, mark it sparse-only, index its metadata, then make sure
  // the index exists before inserting.
  const auto apply = [&]() -> Result<Slot> {
    // Through the record table only: the placeholder never enters a graph.
    VELLOX_ASSIGN_OR_RETURN(const Slot added, records_.set(id, zeros, kept));
    sparse_only_.add(added);
    index_metadata(added);
    enable_sparse();
    sparse_index_->insert(added, sparse);
    return added;
  };
  // In-memory stores have no log and apply directly.
  if (!files_) {
    VELLOX_TRY(apply());
    return ok();
  }
  VELLOX_ASSIGN_OR_RETURN(
      WalEntry entry,
      WalEntry::insert_sparse(id, zeros, text, true, sparse.indices(), sparse.values()));
  // The log write is given the entry, the apply step, an undo that removes the added record and
  // buries its slot, and a checkpoint callback.
  VELLOX_TRY(files_->log.write(
      std::move(entry), apply,
      [&](Slot added) -> Status {
        records_.remove(id);
        bury(added);
        return ok();
      },
      [&] { return checkpoint_wal(); }));
  return ok();
}

Status VectorStore::set_sparse_of_record(Slot slot, SparseVector sparse,
                                         std::optional<Json> metadata) {
  const RecordEntry& entry = records_.entry(slot);
  const std::string id = entry.id;
  // The current metadata is copied before apply can replace it, because the undo restores it.
  const std::optional<Json> old_metadata = entry.metadata();
  const bool replace_metadata_too = metadata.has_value();
  const auto apply = [&]() -> Status {
    if (replace_metadata_too) VELLOX_TRY(replace_metadata(slot, std::move(metadata)));
    enable_sparse();
    sparse_index_->insert(slot, sparse);
    return ok();
  };
  if (!files_) return apply();
  // The entry holds the whole record, so it carries the new metadata when given and the current
  // metadata otherwise. Absent metadata is logged as empty text.
  const std::optional<Json>& logged_metadata = replace_metadata_too ? metadata : old_metadata;
  std::string text;
  if (logged_metadata) {
    VELLOX_ASSIGN_OR_RETURN(text,
                            checked_metadata_text(id, records_.dimensions(), *logged_metadata));
  }
  // Passing `&sparse` logs the new sparse vector rather than the one still stored.
  VELLOX_ASSIGN_OR_RETURN(WalEntry logged, record_entry(slot, text, &sparse));
  std::optional<SparseVector> old_sparse;
  // The previous sparse vector is copied before apply overwrites it. The undo reinserts it, or
  // removes the slot's entry when there was none.
  if (const SparseVector* had = sparse_index_ ? sparse_index_->get(slot) : nullptr) {
    old_sparse = *had;
  }
  return files_->log.write(
      std::move(logged), apply,
      [&]() -> Status {
        if (replace_metadata_too) VELLOX_TRY(replace_metadata(slot, old_metadata));
        if (old_sparse) {
          sparse_index_->insert(slot, std::move(*old_sparse));
        } else {
          sparse_index_->remove(slot);
        }
        return ok();
      },
      [&] { return checkpoint_wal(); });
}

// Writes a dense vector and a sparse vector together. The slot set_with_sparse returns is dropped,
// leaving only the status.
Status VectorStore::set_hybrid_sparse(std::string_view id, std::span<const float> vector,
                                      SparseVector sparse, Json metadata) {
  VELLOX_TRY(set_with_sparse(id, vector, std::move(metadata), &sparse));
  return ok();
}

Status VectorStore::replay_sparse_write(const WalEntry& entry) {
  // Payloads the log's scan refused never get here; one that still does
  // not decode is skipped like them.
  auto insert = parse_wal_insert_sparse(entry.data);
  if (!insert) return ok();
  WalInsertData& record = insert->record;
  // The first replayed vector fixes the dimension of a store that had none.
  if (records_.dimensions() == 0 && !record.vector.empty()) {
    records_.set_dimensions(record.vector.size());
  }
  // The live slot is looked up before set(). The old slot's sparse entry and mark are then cleared
  // ahead of the new ones, leaving one sparse vector at the record's current slot.
  const std::optional<Slot> old_slot = live_slot(record.id);
  auto slot = records_.set(record.id, record.vector, metadata_from_text(record.metadata));
  if (!slot) {
    return fail(std::move(slot).error().prefixed(
        fmt::format("Failed to replay the log entry for '{}'", record.id)));
  }
  enable_sparse();
  if (old_slot) drop_sparse(*old_slot);
  if (insert->sparse_only) sparse_only_.add(*slot);
  sparse_index_->insert(*slot, SparseVector::from_checked_parts(std::move(insert->sparse_indices),
                                                                std::move(insert->sparse_values)));
  return ok();
}

// With nothing stored, the store keeps its current index state. A parse failure returns before any
// member changes, because the index and marks are assigned only after both parse.
Status VectorStore::restore_sparse_index(const std::optional<std::vector<std::byte>>& stored) {
  if (!stored) return ok();
  size_t consumed = 0;
  auto index = SparseIndex::from_bytes(*stored, &consumed);
  if (!index) {
    return fail(std::move(index).error().prefixed("Failed to deserialize SparseIndex"));
  }
  // The sparse-only slots follow the index (absent in bytes that end with
  // it).
  Bitmap sparse_only;
  // Bytes that end with the index carry no bitmap, and then no slot is marked sparse-only.
  if (consumed < stored->size()) {
    CodecReader r{std::span(*stored).subspan(consumed)};
    auto marks = r.get_bitmap();
    if (!marks) {
      return fail(std::move(marks).error().prefixed(
          "Failed to deserialize SparseIndex: SparseIndex deserialize"));
    }
    sparse_only = std::move(*marks);
  }
  sparse_index_.emplace(std::move(*index));
  sparse_only_ = std::move(sparse_only);
  return ok();
}

// Dead slots are all collected before any removal, so the index does not change while
// for_each_slot walks it. Marks are then kept only on live slots.
void VectorStore::drop_sparse_of_dead_slots() {
  if (!sparse_index_) return;
  std::vector<Slot> dead;
  sparse_index_->for_each_slot([&](uint32_t slot) {
    if (!records_.is_live(slot)) dead.push_back(slot);
  });
  for (const Slot slot : dead) sparse_index_->remove(slot);
  Bitmap live_marks;
  for (BitmapCursor cursor(sparse_only_); cursor.has_value(); cursor.advance()) {
    if (records_.is_live(cursor.value())) live_marks.add(cursor.value());
  }
  sparse_only_ = std::move(live_marks);
}

}  // namespace vellox
