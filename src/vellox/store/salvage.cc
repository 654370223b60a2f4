/*
 * Gathers every record of a database that still verifies, reporting each file's state on the way.
 * salvage reads the main file's directory, or a newer records snapshot in its place, and then the
 * vectors of the checkpointed slots. It then applies the log entries no checkpoint holds, as
 * inserts and deletes over the same id map; graph segments are only checked. check_database keeps
 * just the file reports. recover_database writes the gathered records in batches into a new
 * database, and the source's main file stays held until it is done.
 */
#include "vellox/store/salvage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "vellox/common/json.h"
#include "vellox/segments/segment_manager.h"
#include "vellox/storage/file_names.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/side_files.h"
#include "vellox/storage/vectors_file.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/wal.h"
#include "vellox/storage/wal_reader.h"
#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

// Records written into the new database per batch.
constexpr size_t kRecoverBatch = 4096;

// One record as found. Records from the directory and from the log share this form, so a later log
// write can replace a checkpointed one.
struct SalvagedRecord {
  std::string id;
  std::vector<float> vector;
  std::string metadata;  // compact JSON text; empty means none
};

// Every record of a database that still verifies, and what was found on
// the way.
struct Salvaged {
  // One report per file examined, in the order they were read.
  std::vector<FileReport> files;
  // Plain sentences naming what could not be carried over; recover_database adds to them.
  std::vector<std::string> left_out;
  VectorStoreOptions options;
  // Live records by id, in the order they were first found.
  std::vector<std::optional<SalvagedRecord>> records;
  // Maps an id to its index in records, so a repeated id reuses its first position.
  absl::flat_hash_map<std::string, size_t> by_id;

  void report(std::string path, FileState state, std::string detail = {}) {
    files.push_back({std::move(path), state, std::move(detail)});
  }
  void put(SalvagedRecord record) {
    // A new id is appended. A known id is overwritten in place, so its last write wins but it
    // keeps the order it was first found in.
    auto [it, inserted] = by_id.try_emplace(record.id, records.size());
    if (inserted) {
      records.emplace_back(std::move(record));
    } else {
      records[it->second] = std::move(record);
    }
  }
  // Removal leaves an empty hole in records and drops the id from by_id. If the id is put again
  // later, it is appended at the end.
  void remove(const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    records[it->second].reset();
    by_id.erase(it);
  }
};

// A vector holding NaN or infinity is treated as damaged; e.g. {1, NaN} fails.
bool all_finite(std::span<const float> vector) {
  return std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); });
}

// The record directory of the last checkpoint: the main file's, or a
// records snapshot taken on top of it.
struct Directory {
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  Bitmap deleted;
  // Compact JSON metadata keyed by slot; slots without an entry have no metadata.
  std::map<uint32_t, std::string> metadata;
  // Number of vector slots stored; 0 means no checkpointed vectors are read.
  uint64_t slot_count = 0;
  // Log timestamp of the first entry the directory does not hold. 0 means unknown: no log entry is
  // skipped and no lost snapshot is looked for.
  uint64_t first_uncovered_timestamp = 0;
  bool from_main_file = false;  // false: nothing is known of the last checkpoint
  bool from_snapshot = false;
  std::string snapshot_path;
};

// Reads the snapshot when there is one; a damaged one is reported and the
// main file's directory stays.
void read_records_snapshot(FileSystem& fs, const std::string& path, uint64_t main_sequence,
                           Directory& directory, Salvaged& out) {
  // A failed existence check is treated like an absent snapshot.
  auto present = fs.exists(path);
  if (!present || !*present) return;
  // Set aside by its trailer, undecoded, as open does: damage in a snapshot
  // older than the main file loses nothing.
  auto sequence = read_records_snapshot_sequence(fs, path);
  // Set aside only when the trailer yields a sequence below the main file's. An unreadable trailer
  // falls through to a full load, which then reports it.
  if (sequence && *sequence && **sequence < main_sequence) {
    out.report(path, FileState::kStale, "older than the main file; ignored");
    return;
  }
  auto snapshot = load_records_snapshot(fs, path);
  if (!snapshot) {
    out.report(path, FileState::kDamaged, snapshot.error().text());
    out.left_out.push_back(fmt::format(
        "records written between the main file's last rewrite and the last log checkpoint "
        "(kept only in the damaged records snapshot {})",
        path));
    return;
  }
  out.report(path, FileState::kOk);
  directory.id_to_slot = std::move(snapshot->id_to_slot);
  directory.deleted = std::move(snapshot->deleted);
  directory.metadata = std::move(snapshot->metadata);
  directory.slot_count = snapshot->slot_count;
  // The snapshot's next log timestamp replaces the main file's, since the snapshot covers the log
  // up to there.
  directory.first_uncovered_timestamp = snapshot->wal_next_timestamp;
  directory.from_snapshot = true;
}

// The directory's records with their vectors.
void read_checkpointed_records(FileSystem& fs, const std::string& vecs_path, size_t dimensions,
                               const Directory& directory, Salvaged& out) {
  // With no slots there is nothing to read, and nothing is reported for the vectors file.
  if (directory.slot_count == 0) return;
  std::vector<float, AlignedAllocator<float>> vectors;
  auto file = VectorsFile::open(fs, vecs_path, false);
  if (file) {
    auto read = file->read_as_stored(dimensions, directory.slot_count);
    if (read) {
      vectors = std::move(*read);
    } else {
      out.report(vecs_path, FileState::kDamaged, read.error().text());
    }
  } else {
    out.report(vecs_path, FileState::kMissing, file.error().text());
  }
  // An unopened or unreadable vectors file loses every checkpointed record at once, since ids
  // without vectors cannot be carried over.
  if (vectors.empty()) {
    out.left_out.push_back(fmt::format("the {} checkpointed records, whose vectors are in {}",
                                       directory.id_to_slot.size(), vecs_path));
    return;
  }
  std::vector<std::pair<uint32_t, const std::string*>> live;
  for (const auto& [id, slot] : directory.id_to_slot) {
    // Deleted slots are skipped, so their ids never reach the records.
    if (!directory.deleted.contains(slot)) live.emplace_back(slot, &id);
  }
  // Sorted by slot, so records are put in slot order rather than in the directory's id order.
  std::sort(live.begin(), live.end());
  size_t damaged = 0;
  for (const auto& [slot, id] : live) {
    // A slot at or past slot_count has no stored vector; e.g. slot 10 with 10 stored slots is left
    // out.
    if (slot >= directory.slot_count) {
      out.left_out.push_back(fmt::format("record '{}': its slot {} lies past the {} stored slots",
                                         *id, slot, directory.slot_count));
      continue;
    }
    // Slot s starts at float s × dimensions; e.g. slot 5 with 128 dimensions covers floats 640 to
    // 767.
    const std::span<const float> vector(vectors.data() + size_t{slot} * dimensions, dimensions);
    if (!all_finite(vector)) {
      ++damaged;
      out.left_out.push_back(
          fmt::format("record '{}': its vector in {} is damaged", *id, vecs_path));
      continue;
    }
    auto text = directory.metadata.find(slot);
    // A slot with no metadata gets an empty string, which recover_database turns into default
    // metadata.
    out.put({*id, std::vector<float>(vector.begin(), vector.end()),
             text == directory.metadata.end() ? std::string() : text->second});
  }
  // The vectors file is reported only once its vectors were read. Its state depends on whether any
  // vector held values that are not finite.
  if (!file || vectors.empty()) return;
  if (damaged == 0) {
    out.report(vecs_path, FileState::kOk);
  } else {
    out.report(vecs_path, FileState::kDamaged,
               fmt::format("{} vectors hold values that are not finite", damaged));
  }
}

// Log timestamps have no gaps, so a log that starts after the first entry
// the checkpoint needs lost entries to a records snapshot that is gone. A
// main file's own timestamp went to its flush's checkpoint entry. A log with
// no entries (emptied by the checkpoint into that snapshot, or missing)
// starts where its meta file says the next entry goes.
void report_lost_records_snapshot(FileSystem& fs, const std::string& wal_path,
                                  const Directory& directory, std::optional<uint64_t> first_logged,
                                  Salvaged& out) {
  // Only a main-file directory with a known first uncovered timestamp can show that entries were
  // lost.
  if (!directory.from_main_file || directory.first_uncovered_timestamp == 0) return;
  // A snapshot that is there but damaged was reported, and left out, as such.
  const bool reported_damaged = std::any_of(out.files.begin(), out.files.end(), [&](const auto& f) {
    return f.path == directory.snapshot_path && f.state == FileState::kDamaged;
  });
  if (reported_damaged) return;
  // With no entries in the log, the meta file's next timestamp tells where the log starts. If that
  // is unknown too, nothing is reported.
  const std::optional<uint64_t> log_from =
      first_logged ? first_logged : read_wal_meta_next_timestamp(fs, wal_path);
  const uint64_t first_uncovered = directory.first_uncovered_timestamp;
  // The main file's own stored timestamp went to its checkpoint entry, so the log must start one
  // later. E.g. a main file at 100 needs entries from 101; a log starting at 102 means a snapshot
  // is missing. A snapshot at 100 needs entries from 100 itself.
  const uint64_t needed_from = directory.from_snapshot ? first_uncovered : first_uncovered + 1;
  if (!log_from || *log_from <= needed_from) return;
  out.report(directory.snapshot_path, FileState::kMissing,
             fmt::format("the log starts at entry {} but the last checkpoint needs the entries "
                         "from {}",
                         *log_from, needed_from));
  out.left_out.push_back(fmt::format(
      "records written between the main file's last rewrite and the last log checkpoint "
      "(kept only in the missing records snapshot {})",
      directory.snapshot_path));
}

// Applies the intact log entries no checkpoint holds.
void read_log(FileSystem& fs, const std::string& wal_path, const Directory& directory,
              Salvaged& out) {
  auto present = fs.exists(wal_path);
  // A missing log may still reveal a lost snapshot through its meta file.
  if (!present || !*present) {
    report_lost_records_snapshot(fs, wal_path, directory, std::nullopt, out);
    return;
  }
  auto file = fs.open(wal_path, OpenMode::kReadOnly);
  if (!file) {
    out.report(wal_path, FileState::kDamaged, file.error().text());
    out.left_out.push_back(fmt::format("every change logged in {}", wal_path));
    return;
  }
  auto scan = scan_wal(**file, true);
  if (!scan) {
    out.report(wal_path, FileState::kDamaged, scan.error().text());
    out.left_out.push_back(fmt::format("every change logged in {}", wal_path));
    return;
  }
  if (scan->damage) {
    out.report(wal_path, FileState::kDamaged, wal_damage_error(wal_path, *scan->damage).text());
    // Everything from the damage on is lost; e.g. a 10000-byte log damaged at offset 6000 leaves
    // out 4000 bytes.
    out.left_out.push_back(fmt::format("the log's {} bytes from offset {} on",
                                       scan->file_length - scan->damage->offset,
                                       scan->damage->offset));
  } else if (scan->intact_end < scan->file_length) {
    // A torn tail is reported but not left out, since the write it holds never completed.
    out.report(wal_path, FileState::kTorn,
               fmt::format("the last {} bytes are a write that never completed",
                           scan->file_length - scan->intact_end));
  } else {
    out.report(wal_path, FileState::kOk);
  }
  // The first intact entry's timestamp is where the log is taken to start.
  report_lost_records_snapshot(fs, wal_path, directory,
                               scan->entries.empty()
                                   ? std::nullopt
                                   : std::optional<uint64_t>(scan->entries.front().timestamp),
                               out);
  // A reference, so that when the main file gave no dimensions, the first logged insert sets them
  // for the new database.
  size_t& dimensions = out.options.dimensions;
  for (const WalEntry& entry : entries_after_checkpoint(std::move(scan->entries))) {
    // Entries below the first uncovered timestamp are already in the directory and are skipped.
    if (entry.timestamp < directory.first_uncovered_timestamp) continue;
    if (entry.type == WalEntryType::InsertNode || entry.type == WalEntryType::InsertNodeWithText) {
      auto insert = parse_wal_insert_entry(entry);
      if (!insert) continue;  // the scan verified it; a payload it refuses is not ours
      if (dimensions == 0) dimensions = insert->vector.size();
      // E.g. with 3 dimensions, a logged 4-float vector is left out, while other entries are still
      // applied.
      if (insert->vector.size() != dimensions || !all_finite(insert->vector)) {
        out.left_out.push_back(
            fmt::format("the logged write of '{}': its vector does not fit", insert->id));
        continue;
      }
      out.put({std::move(insert->id), std::move(insert->vector), std::move(insert->metadata)});
    } else if (entry.type == WalEntryType::DeleteNode) {
      // A delete of an id not found earlier does nothing.
      if (auto removed = parse_wal_delete(entry.data)) out.remove(removed->id);
    }
  }
}

void check_segments(FileSystem& fs, const std::string& dir, Salvaged& out) {
  auto present = fs.exists(dir);
  if (!present || !*present) return;
  // The segments are loaded only to verify them; what was loaded is dropped.
  auto loaded = SegmentManager::load_mmap(fs, dir);
  if (loaded) {
    out.report(dir, FileState::kOk);
  } else {
    out.report(dir, FileState::kDamaged,
               loaded.error().text() + " (the graphs are rebuilt from the records at open)");
  }
}

Result<Salvaged> salvage(FileSystem& fs, const std::string& given_path,
                         std::unique_ptr<VellFile>* held) {
  Salvaged out;
  // The files an open of the same path would use.
  VELLOX_ASSIGN_OR_RETURN(const std::string path, resolve_database_path(fs, given_path));
  const std::string main_path = compute_vell_path(path);
  VELLOX_ASSIGN_OR_RETURN(const std::string base, resolve_side_base(fs, path));
  Directory directory;
  directory.snapshot_path = compute_records_path(base);
  auto vell = VellFile::open(fs, main_path);
  // Which vectors file the main file names (the first one when it cannot be
  // read).
  std::string vecs_path = compute_vecs_path(base);
  std::unique_ptr<File> raw_lock;
  if (vell) {
    out.report(main_path, FileState::kOk);
    const VellHeader& header = vell->header();
    out.options.dimensions = header.dimensions;
    out.options.metric = header.metric;
    // A zero graph parameter in the header falls back to its default.
    out.options.m = header.hnsw_m != 0 ? header.hnsw_m : kDefaultM;
    out.options.ef_construction =
        header.hnsw_ef_construction != 0 ? header.hnsw_ef_construction : kDefaultEfConstruction;
    out.options.ef_search = header.hnsw_ef_search != 0 ? header.hnsw_ef_search : kDefaultEfSearch;
    out.options.quantization = vell->is_quantized();
    const VellManifest& manifest = vell->manifest();
    directory.id_to_slot.assign(manifest.id_to_index.begin(), manifest.id_to_index.end());
    directory.deleted = manifest.deleted;
    directory.metadata = manifest.metadata;
    directory.first_uncovered_timestamp = vell->get_config(kConfigWalNextTimestamp).value_or(0);
    directory.from_main_file = true;
    // The vectors file generation named in the main file picks which vectors file is read; 0 when
    // the config lacks it.
    vecs_path = compute_vecs_path(base, vell->get_config(kConfigVecFileGeneration).value_or(0));
    if (auto count = vell->get_config(kConfigVecSlotCount)) {
      directory.slot_count = *count;
    } else if (vell->get_config(kConfigVecFile) == 1u && header.dimensions != 0) {
      auto length = fs.file_size(vecs_path);
      if (length) directory.slot_count = *length / (uint64_t{header.dimensions} * sizeof(float));
    }
    // Read after the main file, since the snapshot is weighed against the main file's checkpoint
    // sequence.
    read_records_snapshot(fs, directory.snapshot_path, vell->checkpoint_sequence(), directory, out);
  } else if (vell.error().kind() == ErrorKind::Locked) {
    // A database locked by another owner is not read at all: only the error is returned.
    return fail(std::move(vell).error());
  } else {
    // Nothing of the main file can be read; the lock is still taken, so no
    // owner writes while the other files are read.
    out.report(
        main_path,
        vell.error().kind() == ErrorKind::NotFound ? FileState::kMissing : FileState::kDamaged,
        vell.error().text());
    out.left_out.push_back(
        fmt::format("the records checkpointed in {} (it cannot be read)", main_path));
    // If the main file cannot even be opened, no lock is taken. A failure to lock ends the salvage
    // with that error.
    if (auto file = fs.open(main_path, OpenMode::kReadOnly)) {
      VELLOX_TRY((*file)->lock_exclusive());
      // raw_lock keeps the opened file, and with it the lock, for the rest of this call.
      raw_lock = std::move(*file);
    }
  }
  // With no main file, slot_count stays 0 and no checkpointed vectors are read. Dimensions are
  // then taken from the log.
  read_checkpointed_records(fs, vecs_path, out.options.dimensions, directory, out);
  read_log(fs, compute_wal_path(base), directory, out);
  check_segments(fs, segments_dir_for(base), out);
  // The opened main file goes to the caller only when asked for, so recover keeps it until it is
  // done. check_database passes null, so it is dropped on return.
  if (vell && held != nullptr) *held = std::make_unique<VellFile>(std::move(*vell));
  return out;
}

}  // namespace

const char* file_state_name(FileState state) {
  switch (state) {
    case FileState::kOk:
      return "ok";
    case FileState::kMissing:
      return "missing";
    case FileState::kDamaged:
      return "damaged";
    case FileState::kStale:
      return "stale";
    case FileState::kTorn:
      return "torn";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

bool CheckReport::sound() const {
  // Stale files and a torn log tail do not count against soundness.
  return std::none_of(files.begin(), files.end(), [](const FileReport& file) {
    return file.state == FileState::kMissing || file.state == FileState::kDamaged;
  });
}

Result<CheckReport> check_database(FileSystem& fs, const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(Salvaged salvaged, salvage(fs, path, nullptr));
  return CheckReport{std::move(salvaged.files)};
}

Result<RecoverReport> recover_database(FileSystem& fs, const std::string& path,
                                       const std::string& new_path) {
  // Only the new path's main file is checked for existence.
  VELLOX_ASSIGN_OR_RETURN(const bool taken, fs.exists(compute_vell_path(new_path)));
  if (taken) {
    return make_error(ErrorKind::InvalidArgument,
                      "{} exists already: recover writes a new database",
                      compute_vell_path(new_path));
  }
  // The source stays locked until the new database is written.
  std::unique_ptr<VellFile> source;
  VELLOX_ASSIGN_OR_RETURN(Salvaged salvaged, salvage(fs, path, &source));
  RecoverReport report;
  report.files = std::move(salvaged.files);
  report.left_out = std::move(salvaged.left_out);
  // The new database takes the salvaged options: header values or their defaults, with dimensions
  // possibly set from the log.
  VELLOX_ASSIGN_OR_RETURN(VectorStore store,
                          VectorStore::open_with_options(new_path, salvaged.options, fs));
  std::vector<BatchItem> batch;
  auto write_batch = [&]() -> Status {
    if (batch.empty()) return ok();
    VELLOX_TRY(store.set_batch(std::move(batch)));
    batch.clear();
    return ok();
  };
  for (const auto& record : salvaged.records) {
    // Holes left by logged deletes are skipped; the rest are written in the order first found.
    if (!record) continue;
    Json metadata = default_metadata();
    if (!record->metadata.empty()) {
      try {
        metadata = Json::parse(record->metadata);
      } catch (const std::exception&) {
        report.left_out.push_back(fmt::format("the metadata of '{}' (not JSON)", record->id));
      }
    }
    batch.push_back({record->id, record->vector, std::move(metadata)});
    // Counts every record queued, including those whose metadata was dropped.
    ++report.records;
    // Written in batches of kRecoverBatch, then emptied so the batch can be refilled.
    if (batch.size() == kRecoverBatch) VELLOX_TRY(write_batch());
  }
  // The last, partial batch; write_batch does nothing when the batch is empty.
  VELLOX_TRY(write_batch());
  // Flushed before returning, while source still holds the old database's main file.
  VELLOX_TRY(store.flush());
  return report;
}

}  // namespace vellox
