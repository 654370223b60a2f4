// A persistent store's files: opening and recovery, checkpoints and flush.
// The log side of every write (its entries, their syncs, what a failed sync
// takes back, when a checkpoint is due) is the DurableLog's (durable_log.h).
//
// What is durable, and in which order it becomes so:
//   - A single set or update is applied in memory while its log entry
//     syncs, and the call returns once both are done; a sync that fails
//     takes the change back, so nothing is acknowledged before its entry is
//     durable. Deletions are logged and synced before they are applied.
//   - A flush appends the new vectors to the vectors file and syncs them,
//     then replaces the main file (durable rename), and only then marks and
//     empties the log. The main file records the log's next timestamp, so
//     after a crash anywhere in between, replay skips exactly the entries
//     the main file already holds.
//   - A checkpoint of a full log appends the new vectors, then replaces the
//     records snapshot (which records the main file generation it builds on
//     and the log's next timestamp), then empties the log. An open that
//     finds entries in the log checkpoints them the same way before the
//     store takes a write.
//   - A flush after a compaction writes every vector in the new numbering
//     into a new vectors file (the next generation's), then the segments
//     and the main file naming that file; the old file goes after.
//   - The text index commits before a flush or a checkpoint writes the
//     state that lets the log go (text_writes.cc): the log holds every
//     text change the index has not committed, and an open replays them.
// Vectors file slots are only ever appended, never patched, so a failed or
// interrupted checkpoint never changes what the last committed state reads.
#include <algorithm>
#include <memory>

#include "vellox/common/heap_release.h"
#include "vellox/metadata/metadata_index_bytes.h"
#include "vellox/storage/file_names.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/side_files.h"
#include "vellox/storage/vell_config.h"
#include "vellox/store/record_check.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

std::unexpected<Error> corrupt(std::string message) {
  return fail(Error(ErrorKind::Corruption, std::move(message)));
}

// The record directory a checkpoint loaded: from the main file's manifest
// or from the records snapshot.
struct Directory {
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  Bitmap deleted;
  std::map<uint32_t, std::string> metadata;
  uint64_t slot_count = 0;
};

// Builds the record table from a directory and the vectors of its slots.
// Every slot the directory names is checked against the stored slots.
Result<RecordStore> restore_records(Directory directory,
                                    std::vector<float, AlignedAllocator<float>> vectors,
                                    size_t dimensions) {
  const uint64_t slot_count = directory.slot_count;
  std::vector<std::optional<RecordEntry>> entries(static_cast<size_t>(slot_count));
  Bitmap& deleted = directory.deleted;
  // An id listed at two slots keeps the later one: slots are handed out in
  // write order, so the earlier slot is an older version of the record.
  absl::flat_hash_map<std::string, uint32_t> seen;
  for (auto& [id, slot] : directory.id_to_slot) {
    if (slot >= slot_count) {
      return corrupt(fmt::format("Record '{}' is stored at slot {}, beyond the {} stored slots", id,
                                 slot, slot_count));
    }
    if (deleted.contains(slot)) continue;
    if (entries[slot]) {
      return corrupt(fmt::format("Records '{}' and '{}' are both stored at slot {}",
                                 entries[slot]->id, id, slot));
    }
    auto [it, inserted] = seen.try_emplace(id, slot);
    if (!inserted) {
      const uint32_t older = std::min(it->second, slot);
      const uint32_t newer = std::max(it->second, slot);
      entries[older].reset();
      deleted.add(older);
      it->second = newer;
      if (newer != slot) continue;
    }
    entries[slot] = RecordEntry{std::move(id), std::nullopt};
  }
  for (uint64_t slot = 0; slot < slot_count; ++slot) {
    auto& entry = entries[static_cast<size_t>(slot)];
    if (deleted.contains(static_cast<uint32_t>(slot))) continue;
    if (!entry) {
      // A stored vector nobody names stays reachable under a placeholder id;
      // an empty slot is a tombstone.
      const float* v = vectors.data() + slot * dimensions;
      if (std::any_of(v, v + dimensions, [](float x) { return x != 0.0f; })) {
        entry = RecordEntry{fmt::format("__slot_{}", slot), std::nullopt};
      } else {
        deleted.add(static_cast<uint32_t>(slot));
        continue;
      }
    }
    auto text = directory.metadata.find(static_cast<uint32_t>(slot));
    entry->set_metadata(metadata_from_text(text == directory.metadata.end() ? "" : text->second));
  }
  // Tombstones past the stored slots mean nothing.
  roaring_bitmap_remove_range(&deleted.roaring, slot_count, uint64_t{UINT32_MAX} + 1);
  return RecordStore::restore(std::move(vectors), std::move(entries), std::move(deleted),
                              dimensions);
}

// The record directory of the live records, in slot order.
struct Snapshot {
  std::map<std::string, uint32_t> id_to_index;
  std::map<uint32_t, std::string> index_to_id;
  std::map<uint32_t, std::string> metadata;
  uint32_t max_node_id = 0;
};

// The records snapshot's directory of the live records: ids and metadata
// texts in slot order, built straight from the record table (a checkpoint
// at open pays for it, so it skips the main file's two maps).
// Calls visit(slot, id, metadata text) for every live record in slot order
// (an empty text for a record without metadata); fails when a record's
// metadata cannot be serialized.
template <typename Visit>
Status for_each_live_record_text(const RecordStore& records, Visit&& visit) {
  Status status = ok();
  records.for_each_live([&](Slot slot) {
    if (!status) return;
    const RecordEntry& entry = records.entry(slot);
    std::string text;
    if (const auto& metadata = entry.metadata()) {
      auto serialized = metadata_text(*metadata);
      if (!serialized) {
        status = fail(std::move(serialized).error());
        return;
      }
      text = std::move(*serialized);
    }
    visit(slot, entry.id, std::move(text));
  });
  return status;
}

Status fill_records_snapshot(const RecordStore& records, RecordsSnapshot& snapshot) {
  snapshot.id_to_slot.reserve(records.len());
  return for_each_live_record_text(
      records, [&](Slot slot, const std::string& id, std::string text) {
        snapshot.id_to_slot.emplace_back(id, slot);
        if (!text.empty()) {
          snapshot.metadata.emplace_hint(snapshot.metadata.end(), slot, std::move(text));
        }
      });
}

Result<Snapshot> snapshot_directory(const RecordStore& records) {
  Snapshot out;
  VELLOX_TRY(
      for_each_live_record_text(records, [&](Slot slot, const std::string& id, std::string text) {
        out.id_to_index.emplace(id, slot);
        out.index_to_id.emplace(slot, id);
        out.max_node_id = std::max(out.max_node_id, slot);
        if (!text.empty()) out.metadata.emplace(slot, std::move(text));
      }));
  return out;
}

}  // namespace

VectorStore::VectorStore() = default;
VectorStore::VectorStore(VectorStore&&) noexcept = default;
// Member-wise assignment would close the old files before the old segments
// (declaration order) and so release the lock while a merge still writes;
// the old store is destroyed whole instead, in the destructor's order.
VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}
VectorStore::~VectorStore() = default;

uint64_t VectorStore::wal_len() const { return files_ ? files_->log.wal().len() : 0; }

void VectorStore::set_wal_checkpoint_threshold(uint64_t entries) {
  if (files_) files_->log.set_checkpoint_threshold(entries);
}

Result<VectorStore> VectorStore::open_with_options(const std::string& given_path,
                                                   const VectorStoreOptions& options,
                                                   FileSystem& fs) {
  if (options.dimensions > UINT32_MAX) {
    return make_error(ErrorKind::InvalidArgument, "dimensions overflow u32");
  }
  VellSettings settings;
  settings.dimensions = static_cast<uint32_t>(options.dimensions);
  settings.metric = options.metric.value_or(Metric::L2);
  settings.hnsw_m =
      static_cast<uint32_t>(std::min<size_t>(options.m.value_or(kDefaultM), UINT32_MAX));
  settings.hnsw_ef_construction = static_cast<uint32_t>(
      std::min<size_t>(options.ef_construction.value_or(kDefaultEfConstruction), UINT32_MAX));
  settings.hnsw_ef_search = static_cast<uint32_t>(
      std::min<size_t>(options.ef_search.value_or(kDefaultEfSearch), UINT32_MAX));
  settings.quantized = options.quantization;

  // The path is resolved once: every file name below derives from it, so a
  // later change of the working directory or of a link moves nothing.
  VELLOX_ASSIGN_OR_RETURN(const std::string path, resolve_database_path(fs, given_path));
  // The lock on the main file comes first: nothing else is examined or
  // written by a process that does not own the database.
  bool created = false;
  const std::string vell_path = compute_vell_path(path);
  // A missing or empty main file starts a new database only when no side
  // file holds data. Next to a log, vectors file or records snapshot it is a
  // main file lost by a careless copy or restore, and a new database there
  // would drop what they hold at its first flush.
  const auto refuse_lost_main_file = [&]() -> Status {
    VELLOX_ASSIGN_OR_RETURN(const std::string base, resolve_side_base(fs, path));
    std::vector<std::string> sides{compute_wal_path(base)};
    VELLOX_ASSIGN_OR_RETURN(const std::vector<std::string> vectors,
                            existing_vectors_files(fs, base));
    sides.insert(sides.end(), vectors.begin(), vectors.end());
    sides.push_back(compute_records_path(base));
    std::vector<std::string> holding;
    for (const std::string& side : sides) {
      VELLOX_ASSIGN_OR_RETURN(const bool present, fs.exists(side));
      if (!present) continue;
      VELLOX_ASSIGN_OR_RETURN(const uint64_t size, fs.file_size(side));
      if (size > 0) holding.push_back(side);
    }
    if (holding.empty()) return ok();
    return make_error(ErrorKind::Corruption,
                      "The main file {} is missing or empty, but data is still held by {}: "
                      "restore the main file, or remove those files to start a new database",
                      vell_path, fmt::join(holding, ", "));
  };
  VELLOX_ASSIGN_OR_RETURN(VellFile vell, VellFile::open_or_create(fs, vell_path, settings, &created,
                                                                  refuse_lost_main_file));
  VELLOX_ASSIGN_OR_RETURN(std::string base, resolve_side_base(fs, path));
  VELLOX_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, compute_wal_path(base)));

  VectorStore store;
  store.files_ = std::make_unique<StoreFiles>(fs, std::move(vell), std::move(wal));
  store.files_->side_base = base;
  store.files_->records_path = compute_records_path(base);
  VELLOX_TRY(store.load_files(options, created));
  if (!created) release_free_heap_pages();
  return store;
}

Status VectorStore::load_files(const VectorStoreOptions& options, bool created) {
  StoreFiles& f = *files_;
  const VellHeader& header = f.vell.header();
  size_t dimensions = header.dimensions;
  distance_metric_ = header.metric;
  hnsw_m_ = header.hnsw_m != 0 ? header.hnsw_m : kDefaultM;
  hnsw_ef_construction_ =
      header.hnsw_ef_construction != 0 ? header.hnsw_ef_construction : kDefaultEfConstruction;
  hnsw_ef_search_ = options.ef_search.value_or(header.hnsw_ef_search != 0 ? header.hnsw_ef_search
                                                                          : kDefaultEfSearch);
  pending_quantization_ = f.vell.is_quantized();
  rescore_ = options.rescore.value_or(pending_quantization_);
  oversample_ = options.oversample.value_or(kDefaultOversample);
  max_memory_bytes_ = options.max_memory_bytes;
  text_search_config_ = options.text_search;
  // Before the log replays: its text entries go into the index.
  VELLOX_TRY(open_existing_text_index());
  if (created) {
    f.vecs_path = compute_vecs_path(f.side_base, 0);
    records_ = RecordStore(dimensions);
    if (!options.multi_vector) return ok();
    // What makes the store multi-vector is durable before it is used.
    VELLOX_TRY(set_up_multi_vector(*options.multi_vector));
    return flush_internal(false);
  }

  // The committed directory: the main file's, or the records snapshot's when
  // it was taken on top of this main file generation (or a later one whose
  // rename did not survive).
  const VellManifest& manifest = f.vell.manifest();
  Directory directory;
  directory.id_to_slot.assign(manifest.id_to_index.begin(), manifest.id_to_index.end());
  directory.deleted = manifest.deleted;
  directory.metadata = manifest.metadata;
  const bool has_vec_file = f.vell.get_config(kConfigVecFile) == 1u;
  f.vecs_generation = f.vell.get_config(kConfigVecFileGeneration).value_or(0);
  f.vecs_path = compute_vecs_path(f.side_base, f.vecs_generation);
  uint64_t first_uncovered = f.vell.get_config(kConfigWalNextTimestamp).value_or(0);
  if (auto count = f.vell.get_config(kConfigVecSlotCount)) {
    directory.slot_count = *count;
  } else if (has_vec_file && dimensions != 0) {
    // Written without a slot count: the file's length is the count.
    VELLOX_ASSIGN_OR_RETURN(const uint64_t length, f.fs->file_size(f.vecs_path));
    directory.slot_count = length / (uint64_t{dimensions} * sizeof(float));
  }
  VELLOX_ASSIGN_OR_RETURN(const bool has_snapshot, f.fs->exists(f.records_path));
  bool snapshot_used = false;
  if (has_snapshot) {
    // A snapshot taken before the main file's last rewrite holds nothing
    // the main file lacks: it is set aside by its trailer, undecoded, so
    // damage in it cannot fail the open.
    VELLOX_ASSIGN_OR_RETURN(const auto sequence,
                            read_records_snapshot_sequence(*f.fs, f.records_path));
    if (!sequence || *sequence >= f.vell.checkpoint_sequence()) {
      VELLOX_ASSIGN_OR_RETURN(RecordsSnapshot snapshot,
                              load_records_snapshot(*f.fs, f.records_path));
      directory.id_to_slot = std::move(snapshot.id_to_slot);
      directory.deleted = std::move(snapshot.deleted);
      directory.metadata = std::move(snapshot.metadata);
      directory.slot_count = snapshot.slot_count;
      first_uncovered = snapshot.wal_next_timestamp;
      snapshot_used = true;
    }
  }
  VELLOX_ASSIGN_OR_RETURN(std::vector<WalEntry> logged, f.log.pending_entries());
  if (first_uncovered != 0) {
    VELLOX_TRY(check_log_reaches_back(first_uncovered, snapshot_used, logged));
  }
  std::erase_if(logged, [&](const WalEntry& entry) { return entry.timestamp < first_uncovered; });
  // Timestamps must keep growing even if the log's meta file was lost.
  f.log.ensure_next_timestamp_at_least(first_uncovered);

  if (directory.slot_count > kMaxSnapshotSlotCount) {
    return corrupt(fmt::format("Stored slot count {} exceeds maximum {}", directory.slot_count,
                               kMaxSnapshotSlotCount));
  }
  std::vector<float, AlignedAllocator<float>> vectors;
  if (directory.slot_count > 0 && dimensions == 0) {
    return corrupt(
        fmt::format("The database stores {} slots but no dimension", directory.slot_count));
  }
  if (has_vec_file || directory.slot_count > 0) {
    VELLOX_ASSIGN_OR_RETURN(VectorsFile vecs, VectorsFile::open(*f.fs, f.vecs_path, false));
    VELLOX_ASSIGN_OR_RETURN(vectors, vecs.read(dimensions, directory.slot_count));
    f.vecs.emplace(std::move(vecs));
  }
  f.durable_vector_slots = directory.slot_count;
  f.flushed_slot_count = directory.slot_count;
  VELLOX_ASSIGN_OR_RETURN(records_,
                          restore_records(std::move(directory), std::move(vectors), dimensions));
  VELLOX_TRY(restore_sparse_index(manifest.sparse_index_bytes));
  VELLOX_TRY(load_multi_vector());
  VELLOX_ASSIGN_OR_RETURN(const bool replay_changed_records, replay_log(logged));
  drop_sparse_of_dead_slots();
  VELLOX_TRY(restore_edges(manifest.edge_store_bytes, logged));
  if (records_.dimensions() == 0 && options.dimensions != 0) {
    records_.set_dimensions(options.dimensions);
  }
  // The main file's index describes the main file's records only: a records
  // snapshot or a replayed change leaves it behind.
  static const std::optional<std::vector<std::byte>> kNoIndex;
  restore_metadata_index(snapshot_used || replay_changed_records ? kNoIndex
                                                                 : manifest.metadata_index);
  // The record table holds the directory from here on.
  f.vell.release_record_directory();
  // Everything loaded is durable already.
  (void)records_.take_dirty_slots();
  remove_other_vectors_files();
  VELLOX_TRY(restore_segments());
  // A log left by the last owner is checkpointed before the store takes a
  // write: what this open read is then what every later open reads,
  // whatever becomes of the log, and new entries never land behind the ones
  // a crashed writer left. Only the records written since the last
  // checkpoint are appended; the segments are left to the next flush.
  if (f.log.wal().len() > 0) {
    auto checkpointed = checkpoint_wal();
    if (!checkpointed) {
      return fail(std::move(checkpointed)
                      .error()
                      .prefixed("Failed to checkpoint the log left by the last owner"));
    }
  }
  return ok();
}

void VectorStore::restore_metadata_index(const std::optional<std::vector<std::byte>>& stored) {
  if (stored) {
    // Bytes that do not decode are not an error: the records hold the same.
    if (auto index = metadata_index_from_bytes(*stored)) {
      metadata_index_ = std::move(*index);
      return;
    }
  }
  metadata_index_ = MetadataIndex();
  records_.for_each_live([&](Slot slot) { index_metadata(slot); });
}

Status VectorStore::check_log_reaches_back(uint64_t first_uncovered, bool snapshot_used,
                                           std::span<const WalEntry> logged) const {
  const StoreFiles& f = *files_;
  // Log timestamps have no gaps: the log holds the entries from its first
  // one up to its next timestamp (which its meta file keeps across
  // truncations). A main file's own log timestamp is taken by the
  // checkpoint entry its flush appends, so its state needs the entries from
  // the one after; a records snapshot's, from that timestamp itself.
  const uint64_t needed_from = snapshot_used ? first_uncovered : first_uncovered + 1;
  const Wal& wal = f.log.wal();
  const uint64_t log_from = logged.empty() ? wal.next_timestamp() : logged.front().timestamp;
  if (log_from <= needed_from) return ok();
  // Entries were emptied out of the log by a checkpoint into a records
  // snapshot that is gone (or was set aside as older than the main file),
  // or the log is not this database's.
  return make_error(ErrorKind::Corruption,
                    "The log {} starts at entry {}, but the committed state needs the entries "
                    "from {}: the records snapshot {} that holds them is missing or out of date",
                    wal.path(), log_from, needed_from, f.records_path);
}

Result<bool> VectorStore::replay_log(std::span<const WalEntry> entries) {
  bool changed = false;
  for (const WalEntry& entry : entries) {
    // Undecodable payloads are skipped like entries whose checksum fails.
    switch (entry.type) {
      case WalEntryType::InsertNode:
      case WalEntryType::InsertNodeWithText: {
        auto insert = parse_wal_insert_entry(entry);
        if (!insert) break;
        if (records_.dimensions() == 0 && !insert->vector.empty()) {
          records_.set_dimensions(insert->vector.size());
        }
        const std::optional<Slot> old_slot = live_slot(insert->id);
        auto slot = records_.set(insert->id, insert->vector, metadata_from_text(insert->metadata));
        if (!slot) {
          return fail(std::move(slot).error().prefixed(
              fmt::format("Failed to replay the log entry for '{}'", insert->id)));
        }
        if (old_slot) carry_sparse(*old_slot, *slot);
        // A multi-vector store logs a metadata update as its record again.
        if (is_multi_vector()) move_tokens(old_slot, *slot);
        changed = true;
        if (insert->text) VELLOX_TRY(replay_text(insert->id, *insert->text));
        break;
      }
      case WalEntryType::InsertMultiVector:
        VELLOX_TRY(replay_multi_vector(entry));
        changed = true;
        break;
      case WalEntryType::DeleteNode: {
        auto removed = parse_wal_delete(entry.data);
        if (!removed) break;
        if (const auto slot = records_.remove(removed->id)) {
          drop_sparse(*slot);
          changed = true;
        }
        if (text_index_) VELLOX_TRY(text_index_->delete_document(removed->id));
        break;
      }
      case WalEntryType::InsertSparse:
        VELLOX_TRY(replay_sparse_write(entry));
        changed = true;
        break;
      case WalEntryType::InsertEdge:  // restore_edges() replays edges
      case WalEntryType::DeleteEdge:
      case WalEntryType::Checkpoint:
        break;
    }
  }
  return changed;
}

Status VectorStore::write_new_vectors() {
  StoreFiles& f = *files_;
  const size_t dimensions = records_.dimensions();
  const uint64_t slot_count = records_.slot_count();
  if (dimensions == 0 || slot_count == 0) return ok();
  if (!f.vecs) {
    VELLOX_ASSIGN_OR_RETURN(VectorsFile vecs, VectorsFile::open(*f.fs, f.vecs_path, true));
    f.vecs.emplace(std::move(vecs));
  }
  if (f.durable_vector_slots >= slot_count) return ok();
  const uint64_t first = f.durable_vector_slots;
  // Slots tombstoned before they ever reached the file are written as
  // zeros: the file keeps no deleted vectors it never needed.
  Bitmap zeroed = records_.deleted();
  VELLOX_TRY(f.vecs->write_slots(
      dimensions, first, slot_count - first,
      [&](uint64_t slot) { return records_.vector_data(static_cast<Slot>(slot)); }, zeroed));
  f.durable_vector_slots = slot_count;
  return ok();
}

void VectorStore::remove_other_vectors_files() {
  // Left by a compacting flush that stopped before the main file named its
  // new file, or after, before the old one was removed. Best effort.
  StoreFiles& f = *files_;
  auto found = existing_vectors_files(*f.fs, f.side_base);
  if (!found) return;
  for (const std::string& path : *found) {
    if (path != f.vecs_path) (void)f.fs->remove(path);
  }
}

Result<VectorsFile> VectorStore::write_renumbered_vectors(uint64_t generation) {
  StoreFiles& f = *files_;
  VELLOX_ASSIGN_OR_RETURN(VectorsFile vecs, VectorsFile::create_empty(
                                                *f.fs, compute_vecs_path(f.side_base, generation)));
  VELLOX_TRY(vecs.write_slots(
      records_.dimensions(), 0, records_.slot_count(),
      [&](uint64_t slot) { return records_.vector_data(static_cast<Slot>(slot)); },
      records_.deleted()));
  return vecs;
}

Status VectorStore::check_in_step() const { return files_ ? files_->log.check_in_step() : ok(); }

Status VectorStore::flush(std::optional<PreparedCompaction> prepared) {
  // Memory that may hold a change never acknowledged must not become
  // durable.
  VELLOX_TRY(check_in_step());
  if (compaction_due()) {
    VELLOX_TRY(prepared ? compact(std::move(*prepared)) : compact());
  }
  return flush_internal(true);
}

Status VectorStore::flush_internal(bool save_segments_too) {
  VELLOX_TRY(commit_text());
  if (!files_) return ok();
  StoreFiles& f = *files_;
  // The segments go first: the main file written below records their
  // generation, so a crash in between leaves a directory nobody trusts. A
  // failed save (a full disk) does not stop the records from being
  // committed: the main file then keeps the previous generation, and the
  // graphs are saved again by a later flush.
  // After a compaction everything is written in the new numbering: the
  // segments too, and the vectors into a new file, so that the committed
  // main file keeps reading its own until the new one replaces it.
  const bool renumbered = f.renumbered;
  const bool segments_saved = (save_segments_too || renumbered) && save_segments().has_value();
  std::optional<VectorsFile> rewritten;
  if (renumbered && records_.dimensions() != 0 && records_.slot_count() != 0) {
    VELLOX_ASSIGN_OR_RETURN(rewritten, write_renumbered_vectors(f.vecs_generation + 1));
    f.vell.put_config(kConfigVecFileGeneration, f.vecs_generation + 1);
  } else if (!renumbered) {
    VELLOX_TRY(write_new_vectors());
  }
  // Saved graphs of the old numbering must never be trusted by the new one.
  if (renumbered && !segments_saved) f.vell.put_config(kConfigSegmentsGeneration, 0);

  VELLOX_ASSIGN_OR_RETURN(Snapshot directory, snapshot_directory(records_));
  const uint64_t slot_count = records_.slot_count();
  VellContents contents;
  contents.live_count = records_.len();
  contents.manifest.max_node_id = directory.max_node_id;
  contents.manifest.deleted = records_.deleted();
  contents.manifest.id_to_index = std::move(directory.id_to_index);
  contents.manifest.index_to_id = std::move(directory.index_to_id);
  contents.manifest.metadata = std::move(directory.metadata);
  VELLOX_ASSIGN_OR_RETURN(contents.manifest.metadata_index,
                          metadata_index_to_bytes(metadata_index_));
  contents.manifest.sparse_index_bytes = sparse_bytes();
  if (edge_store_) {
    VELLOX_ASSIGN_OR_RETURN(contents.manifest.edge_store_bytes, edge_store_->to_bytes());
  }
  std::vector<std::byte> token_bytes;
  put_multi_vector_contents(contents, token_bytes);

  f.vell.set_dimensions(static_cast<uint32_t>(records_.dimensions()));
  f.vell.set_hnsw_params(static_cast<uint32_t>(std::min<size_t>(hnsw_m_, UINT32_MAX)),
                         static_cast<uint32_t>(std::min<size_t>(hnsw_ef_construction_, UINT32_MAX)),
                         static_cast<uint32_t>(std::min<size_t>(hnsw_ef_search_, UINT32_MAX)));
  f.vell.set_metric(distance_metric_);
  if (f.vecs || rewritten) f.vell.put_config(kConfigVecFile, 1);
  f.vell.put_config(kConfigVecSlotCount, slot_count);
  f.vell.put_config(kConfigWalNextTimestamp, f.log.wal().next_timestamp());
  VELLOX_TRY(f.vell.rewrite(contents));
  f.flushed_slot_count = slot_count;
  f.edges_changed = false;
  if (renumbered) {
    f.renumbered = false;
    f.durable_vector_slots = slot_count;
    if (rewritten) {
      f.vecs = std::move(rewritten);
      f.vecs_generation += 1;
      f.vecs_path = compute_vecs_path(f.side_base, f.vecs_generation);
      remove_other_vectors_files();
    }
  }
  (void)records_.take_dirty_slots();
  // The new generation is recorded durably: the files of earlier ones are
  // no longer needed by any reopen.
  if (segments_saved) remove_unlisted_segment_files();

  // The new main file is durable: the log and the records snapshot are now
  // redundant. A snapshot left behind would be set aside by its trailer
  // (its checkpoint sequence is older); removing it spares later opens and
  // checks from reading it at all.
  (void)f.fs->remove(f.records_path);
  return f.log.mark_flushed();
}

Status VectorStore::checkpoint_wal() {
  StoreFiles& f = *files_;
  // A records snapshot only adds to the files: it cannot follow a
  // compaction's renumbering, nor hold edges, sparse vectors or tokens
  // (the main file does).
  if (!f.vecs || f.renumbered || f.edges_changed || sparse_index_ || is_multi_vector()) {
    return flush_internal(false);
  }
  VELLOX_TRY(commit_text());
  VELLOX_TRY(write_new_vectors());
  RecordsSnapshot snapshot;
  VELLOX_TRY(fill_records_snapshot(records_, snapshot));
  snapshot.deleted = records_.deleted();
  const uint64_t slot_count = records_.slot_count();
  if (slot_count > f.flushed_slot_count) {
    snapshot.dirty_since_flush.addRange(f.flushed_slot_count, slot_count);
  }
  snapshot.wal_truncation_epoch = f.log.wal().truncation_epoch();
  snapshot.checkpoint_sequence = f.vell.checkpoint_sequence();
  snapshot.wal_next_timestamp = f.log.wal().next_timestamp();
  snapshot.slot_count = slot_count;
  VELLOX_TRY(write_records_snapshot(*f.fs, f.records_path, snapshot));
  (void)records_.take_dirty_slots();
  return f.log.mark_checkpointed();
}

}  // namespace vellox
