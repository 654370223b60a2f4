// How a store changes: single and batch writes, updates and deletes. Every
// record of a write is checked (vector length, finite components, the
// record limits, metadata that serializes) before anything is written, so a
// refused write, a whole batch included, leaves the store as it was.
#include <algorithm>
#include <cmath>

#include "vellox/hnsw/scalar_params.h"
#include "vellox/storage/record_limits.h"
#include "vellox/store/record_check.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

bool all_finite(std::span<const float> vector) {
  return std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); });
}

constexpr const char* kInvalidValues = "Vector contains invalid values (NaN or Infinity)";

static_assert(kMaxQuantizedVectorDimension == hnsw::ScalarParams::kMaxDimensions);

}  // namespace

SegmentConfig VectorStore::segment_config(size_t dimensions) const {
  SegmentConfig config;
  config.params.m = hnsw_m_;
  // The graph needs a build beam at least as wide as M; a narrower one given
  // without M (the default M is 16) is widened instead of failing every write.
  config.params.ef_construction = std::max(hnsw_ef_construction_, hnsw_m_);
  config.dimensions = dimensions;
  config.segment_capacity = segment_capacity_.value_or(kDefaultSegmentCapacity);
  config.metric = distance_metric_;
  config.quantization = pending_quantization_;
  return config;
}

Result<SegmentManager> VectorStore::build_segments_over_live_records(size_t dimensions) const {
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(records_.len());
  slots.reserve(records_.len());
  records_.for_each_live([&](Slot slot) {
    if (!has_dense_vector(slot)) return;
    vectors.push_back(records_.vector(slot));
    slots.push_back(slot);
  });
  return build_segments(dimensions, vectors, std::move(slots));
}

Result<SegmentManager> VectorStore::build_segments(size_t dimensions,
                                                   std::span<const std::span<const float>> vectors,
                                                   std::vector<uint32_t> slots) const {
  const SegmentConfig config = segment_config(dimensions);
  auto manager = vectors.empty()
                     ? SegmentManager::create(config)
                     : SegmentManager::build_parallel_with_slots(config, vectors, std::move(slots));
  if (!manager) {
    return fail(std::move(manager).error().prefixed(
        vectors.empty() ? "Failed to create segment manager" : "Segment parallel build failed"));
  }
  // Background merges of a persistent store stage their result beside the
  // saved segments. The new manager numbers its segments and generations
  // after those the directory holds, so that none of its files can be
  // taken for a file of the manager it replaces.
  if (files_) {
    manager->number_after_directory(*files_->fs, segments_dir());
    manager->set_pending_merge_dir(*files_->fs, segments_dir());
  }
  return std::move(*manager);
}

std::optional<Slot> VectorStore::live_slot(std::string_view id) const {
  const auto slot = records_.get_slot(id);
  if (!slot || !records_.is_live(*slot)) return std::nullopt;
  return slot;
}

void VectorStore::index_metadata(Slot slot) {
  if (const auto& metadata = records_.entry(slot).metadata()) {
    metadata_index_.index_json(slot, *metadata);
  }
}

void VectorStore::unindex_metadata(Slot slot) {
  if (const auto& metadata = records_.entry(slot).metadata())
    metadata_index_.remove(slot, *metadata);
}

void VectorStore::bury(Slot slot) {
  // The tombstoned slot keeps its body, so its metadata still names the
  // postings to leave.
  unindex_metadata(slot);
  drop_sparse(slot);
  if (segments_) segments_->mark_dead(slot);
}

Status VectorStore::check_store_dimension(size_t length) const {
  const size_t dims = records_.dimensions();
  if (dims != 0 && dims != length) {
    return make_error(ErrorKind::Dimension, "Vector dimension mismatch: store expects {}, got {}",
                      dims, length);
  }
  // Refused here, not when the 256th vector trains the quantizer (after its
  // record was logged, and again at every open that rebuilds the graphs).
  if (pending_quantization_ && length > kMaxQuantizedVectorDimension) {
    return make_error(ErrorKind::InvalidArgument,
                      "SQ8 quantization supports at most 65,535 dimensions");
  }
  return ok();
}

Result<Slot> VectorStore::set_with_sparse(std::string_view id, std::span<const float> vector,
                                          Json metadata, const SparseVector* sparse) {
  return write_record(id, vector, std::move(metadata), sparse, std::nullopt);
}

Result<Slot> VectorStore::write_record(std::string_view id, std::span<const float> vector,
                                       Json metadata, const SparseVector* sparse,
                                       std::optional<std::string_view> text) {
  VELLOX_TRY(check_single_vector_write());
  const ShareOnReturn share{*this};
  VELLOX_TRY(check_store_dimension(vector.size()));
  if (!all_finite(vector))
    return make_error(ErrorKind::InvalidArgument, "Segment insert failed: {}", kInvalidValues);
  VELLOX_ASSIGN_OR_RETURN(const std::string metadata_text,
                          checked_metadata_text(id, vector.size(), metadata));
  Slot slot = 0;
  if (files_) {
    VELLOX_ASSIGN_OR_RETURN(
        slot, set_logged(id, vector, std::move(metadata), metadata_text, sparse, text));
  } else {
    VELLOX_ASSIGN_OR_RETURN(slot,
                            apply_set(id, vector, std::move(metadata), live_slot(id), sparse));
    if (text) VELLOX_TRY(text_index_->index_document(id, *text));
  }
  check_memory_pressure();
  return slot;
}

Result<Slot> VectorStore::set_logged(std::string_view id, std::span<const float> vector,
                                     Json metadata, std::string_view metadata_text,
                                     const SparseVector* sparse,
                                     std::optional<std::string_view> text) {
  VELLOX_ASSIGN_OR_RETURN(WalEntry entry,
                          sparse ? WalEntry::insert_sparse(id, vector, metadata_text, false,
                                                           sparse->indices(), sparse->values())
                          : text ? WalEntry::insert_node_with_text(id, vector, metadata_text, *text)
                                 : WalEntry::insert_node(id, vector, metadata_text));
  const std::optional<Slot> old_slot = live_slot(id);
  // The record this one replaces, copied before apply_set() tombstones its
  // slot, so that a failed sync can put it back (with its sparse vector).
  std::optional<Record> replaced;
  std::optional<SparseVector> replaced_sparse;
  if (old_slot) {
    replaced = records_.get_by_slot(*old_slot);
    if (const SparseVector* had = sparse_index_ ? sparse_index_->get(*old_slot) : nullptr) {
      replaced_sparse = *had;
    }
  }
  // The text goes into the index only once the write has succeeded, so a
  // failed write leaves none behind; a checkpoint, which empties the log,
  // waits until it is there.
  bool checkpoint_due = false;
  VELLOX_ASSIGN_OR_RETURN(
      const Slot slot,
      files_->log.write(
          std::move(entry),
          [&] { return apply_set(id, vector, std::move(metadata), old_slot, sparse); },
          [&](Slot applied) -> Status {
            VELLOX_TRY(take_back_set(id, applied, std::move(replaced)));
            if (replaced_sparse) sparse_index_->insert(*live_slot(id), std::move(*replaced_sparse));
            return ok();
          },
          [&] {
            checkpoint_due = true;
            return ok();
          }));
  // The record and its text are durable in the log: an index that fails
  // here is brought in step by the replay of the next open.
  if (text) VELLOX_TRY(text_index_->index_document(id, *text));
  if (checkpoint_due) (void)checkpoint_wal();
  return slot;
}

Result<Slot> VectorStore::apply_set(std::string_view id, std::span<const float> vector,
                                    Json metadata, std::optional<Slot> old_slot,
                                    const SparseVector* sparse) {
  if (!segments_) {
    // The first graph covers every live record, including any written
    // before a graph existed.
    VELLOX_ASSIGN_OR_RETURN(auto manager, build_segments_over_live_records(vector.size()));
    segments_.emplace(std::move(manager));
  }
  VELLOX_ASSIGN_OR_RETURN(const Slot slot, records_.set(id, vector, std::move(metadata)));
  // The index follows the record table at once, so that filters agree with
  // it even if the graph insertion below fails.
  if (old_slot) carry_sparse(*old_slot, slot);
  if (old_slot) bury(*old_slot);
  index_metadata(slot);
  if (sparse) {
    enable_sparse();
    sparse_index_->insert(slot, *sparse);
  }
  if (auto node = segments_->insert_with_slot(vector, slot); !node) {
    return fail(std::move(node).error().prefixed("Segment insert failed"));
  }
  return slot;
}

Status VectorStore::take_back_set(std::string_view id, Slot slot, std::optional<Record> replaced) {
  records_.remove(id);
  bury(slot);
  if (!replaced) return ok();
  VELLOX_ASSIGN_OR_RETURN(const Slot again, records_.set(replaced->id, replaced->vector,
                                                         std::move(replaced->metadata)));
  index_metadata(again);
  if (auto node = segments_->insert_with_slot(replaced->vector, again); !node) {
    return fail(std::move(node).error().prefixed("Segment insert failed"));
  }
  return ok();
}

Result<Slot> VectorStore::insert_record(BatchItem& item) {
  // An id already live (an update, or an id repeated within the batch)
  // leaves its old slot's postings.
  const std::optional<Slot> old_slot = live_slot(item.id);
  VELLOX_ASSIGN_OR_RETURN(const Slot slot,
                          records_.set(item.id, item.vector, std::move(item.metadata)));
  if (old_slot) carry_sparse(*old_slot, slot);
  if (old_slot) bury(*old_slot);
  index_metadata(slot);
  return slot;
}

Status VectorStore::check_batch(std::span<const BatchItem> items) const {
  if (items.empty()) return ok();
  VELLOX_TRY(check_single_vector_write());
  const size_t dims =
      records_.dimensions() != 0 ? records_.dimensions() : items.front().vector.size();
  VELLOX_TRY(check_store_dimension(dims));
  // A non-finite vector is named the way its graph write would name it.
  const char* insert_failure =
      segments_ ? "Batch parallel build failed: {}" : "Segment parallel build failed: {}";
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& item = items[i];
    if (item.vector.size() != dims) {
      return make_error(ErrorKind::Dimension, "Vector {} dimension mismatch: expected {}, got {}",
                        i, dims, item.vector.size());
    }
    if (!all_finite(item.vector)) {
      const bool replaces = records_.contains(item.id);
      return make_error(ErrorKind::InvalidArgument,
                        fmt::runtime(replaces ? "Segment insert failed: {}" : insert_failure),
                        kInvalidValues);
    }
    VELLOX_TRY(checked_metadata_text(item.id, item.vector.size(), item.metadata));
  }
  return ok();
}

Result<std::vector<Slot>> VectorStore::set_batch(std::vector<BatchItem> items) {
  if (items.empty()) return std::vector<Slot>{};
  VELLOX_TRY(check_batch(items));
  // Batches are not logged: the next flush or checkpoint makes them durable.
  // A log that failed can take part in neither, so it refuses them too; a
  // log left full by a failed checkpoint is emptied first.
  if (files_) {
    VELLOX_TRY(files_->log.check_writable());
    if (files_->log.checkpoint_due()) VELLOX_TRY(checkpoint_wal());
  }
  return apply_batch(items);
}

Result<std::vector<Slot>> VectorStore::apply_batch(std::vector<BatchItem>& items) {
  std::vector<Slot> slots;
  const ShareOnReturn share{*this};
  // Updates (ids live now) are written first, then inserts, each group in
  // batch order.
  std::vector<BatchItem*> updates;
  std::vector<BatchItem*> inserts;
  for (auto& item : items) {
    (records_.contains(item.id) ? updates : inserts).push_back(&item);
  }
  slots.reserve(items.size());
  records_.reserve_additional(items.size(), items.front().vector.size());
  for (BatchItem* item : updates) {
    VELLOX_ASSIGN_OR_RETURN(const Slot slot, insert_record(*item));
    if (segments_) {
      if (auto node = segments_->insert_with_slot(records_.vector(slot), slot); !node) {
        return fail(std::move(node).error().prefixed("Segment insert failed"));
      }
    }
    slots.push_back(slot);
  }
  if (inserts.empty()) return slots;

  if (!segments_) {
    for (BatchItem* item : inserts) {
      VELLOX_ASSIGN_OR_RETURN(const Slot slot, insert_record(*item));
      slots.push_back(slot);
    }
    VELLOX_ASSIGN_OR_RETURN(auto manager, build_segments_over_live_records(records_.dimensions()));
    segments_.emplace(std::move(manager));
    return slots;
  }

  const size_t dims = records_.dimensions();
  std::vector<uint32_t> insert_slots;
  insert_slots.reserve(inserts.size());
  for (BatchItem* item : inserts) {
    VELLOX_ASSIGN_OR_RETURN(const Slot slot, insert_record(*item));
    insert_slots.push_back(slot);
  }
  // A batch into existing segments gets a graph of its own, added as a
  // frozen segment; the mutable segment is not touched.
  std::vector<std::span<const float>> vectors;
  vectors.reserve(insert_slots.size());
  for (Slot slot : insert_slots) vectors.push_back(records_.vector(slot));
  const SegmentConfig& config = segments_->config();
  auto index = hnsw::HNSWIndex::build_parallel(dims, config.params, config.metric,
                                               config.quantization, vectors, &worker_arena());
  if (!index) return fail(std::move(index).error().prefixed("Batch parallel build failed"));
  segments_->add_frozen_from_index(std::move(*index), insert_slots);
  slots.insert(slots.end(), insert_slots.begin(), insert_slots.end());
  return slots;
}

Status VectorStore::update(std::string_view id, std::optional<std::span<const float>> vector,
                           std::optional<Json> metadata) {
  const auto slot = records_.get_slot(id);
  if (!slot) return make_error(ErrorKind::NotFound, "Vector with ID '{}' not found", id);
  if (!records_.is_live(*slot))
    return make_error(ErrorKind::InvalidArgument, "Vector with ID '{}' has been deleted", id);
  if (vector) {
    Json kept = metadata ? std::move(*metadata)
                         : records_.entry(*slot).metadata().value_or(default_metadata());
    VELLOX_TRY(set(id, *vector, std::move(kept)));
    return ok();
  }
  if (!metadata) return ok();
  VELLOX_ASSIGN_OR_RETURN(const std::string text,
                          checked_metadata_text(id, records_.dimensions(), *metadata));
  if (!files_) return replace_metadata(*slot, std::move(*metadata));
  // Logged as the whole record again, under the new metadata.
  VELLOX_ASSIGN_OR_RETURN(WalEntry entry, record_entry(*slot, text));
  std::optional<Json> old_metadata = records_.entry(*slot).metadata();
  return files_->log.write(
      std::move(entry), [&] { return replace_metadata(*slot, std::move(*metadata)); },
      [&] { return replace_metadata(*slot, std::move(old_metadata)); },
      [&] { return checkpoint_wal(); });
}

Status VectorStore::replace_metadata(Slot slot, std::optional<Json> metadata) {
  unindex_metadata(slot);
  VELLOX_TRY(records_.update_metadata(slot, std::move(metadata)));
  index_metadata(slot);
  return ok();
}

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  if (files_) VELLOX_TRY(log_deletes(ids));
  size_t deleted = 0;
  for (const auto& id : ids) {
    const auto slot = records_.remove(id);
    if (!slot) continue;
    bury(*slot);
    remove_record_edges(id);
    // Logged above: a failure here is mended by the next open's replay,
    // and keyword searches return live records only meanwhile.
    if (text_index_) (void)text_index_->delete_document(id);
    ++deleted;
  }
  return deleted;
}

Status VectorStore::log_deletes(std::span<const std::string> ids) {
  std::vector<WalEntry> entries;
  absl::flat_hash_map<std::string_view, bool> logged;
  for (const std::string& id : ids) {
    if (!records_.contains(id) || !logged.try_emplace(id, true).second) continue;
    VELLOX_TRY(log_record_edge_deletes(id, entries));
    VELLOX_ASSIGN_OR_RETURN(WalEntry entry, WalEntry::delete_node(id));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return ok();
  return files_->log.write_synced(entries);
}

Status VectorStore::rebuild_index() {
  if (segments_) return ok();
  const ShareOnReturn share{*this};
  VELLOX_ASSIGN_OR_RETURN(auto manager, build_segments_over_live_records(records_.dimensions()));
  segments_.emplace(std::move(manager));
  return ok();
}

Result<size_t> VectorStore::optimize() {
  VELLOX_TRY(compact());
  if (!segments_) return size_t{0};
  const ShareOnReturn share{*this};
  // One graph from the records' own vectors: a quantized store retrains its
  // quantizer on what it holds now.
  auto merged = segments_->merge_all_frozen([&](uint32_t slot) { return records_.vector(slot); });
  if (!merged) return fail(std::move(merged).error().prefixed("Segment merge failed"));
  return *merged;
}

void VectorStore::check_memory_pressure() {
  // A segment below the merge threshold is not frozen early: every write
  // over the limit would otherwise freeze a one-node segment, and each
  // frozen segment costs every query a graph search.
  if (!max_memory_bytes_ || !segments_ ||
      segments_->mutable_len() < segments_->merge_policy().min_vectors) {
    return;
  }
  if (segments_->total_memory() > *max_memory_bytes_) {
    const ShareOnReturn share{*this};
    // Best effort: a failed early freeze leaves the segment to fill up.
    (void)segments_->freeze_mutable();
  }
}

}  // namespace vellox
