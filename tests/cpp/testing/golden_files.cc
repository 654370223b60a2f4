/*
 * Builds one small example of each on-disk format from fixed inputs by handing them to the writer
 * that owns that format. write_golden_files creates the two segment directories, removes any file
 * named by golden_file_names that is already there, then calls one helper per format in turn and
 * stops at the first failing Status. The helpers reuse the constant vectors kAlpha, kGamma and
 * kDelta and the ids "alpha", "beta", "gamma" and "delta", so the main file, vectors file, log and
 * snapshot all describe overlapping records. write_main_file is the shared path for the four main
 * files: it turns a MainFile into settings, a manifest and config keys, then rewrites the file.
 */
#include "testing/golden_files.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>

#include "vellox/common/codec_writer.h"
#include "vellox/common/json.h"
#include "vellox/graph/edge_store.h"
#include "vellox/metadata/metadata_index.h"
#include "vellox/metadata/metadata_index_bytes.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_manifest.h"
#include "vellox/sparse/sparse_index.h"
#include "vellox/storage/records_snapshot.h"
#include "vellox/storage/vectors_file.h"
#include "vellox/storage/vell_config.h"
#include "vellox/storage/vell_file.h"
#include "vellox/storage/wal.h"

namespace vellox::test_support {
namespace {

// Every vector here has this many floats, and write_main_file, write_vectors_file and
// write_segment all pass it on as the dimension.
constexpr size_t kDimensions = 4;
constexpr std::array<float, kDimensions> kAlpha = {1.0f, 0.0f, 0.5f, -2.0f};
constexpr std::array<float, kDimensions> kGamma = {0.25f, 3.0f, -1.0f, 0.0f};
constexpr std::array<float, kDimensions> kDelta = {-1.5f, 2.0f, 0.0f, 8.0f};

// Joins a name to the directory with a slash; some names, such as kGoldenFloatSegment, carry their
// own subdirectory, which write_golden_files creates before any writer runs.
std::string in(const std::string& dir, const char* name) { return dir + "/" + name; }

// Hands the text's bytes to replace_file unchanged; the manifest and pending-merge builders
// produce text, so those two files go through here.
Status write_text(FileSystem& fs, const std::string& path, std::string_view text) {
  return replace_file(fs, path, std::as_bytes(std::span(text)));
}

// A main file's records and the keys its owner sets.
struct MainFile {
  Metric metric;
  // Only these slots count as live; a slot listed only in `deleted` gets no id in either
  // direction.
  std::vector<std::pair<std::string, uint32_t>> ids;  // id and slot
  // Each slot here is added to the manifest's deleted bitmap.
  std::vector<uint32_t> deleted;
  // Keyed by slot; each JSON string is both stored raw in the manifest and indexed by
  // write_main_file.
  std::map<uint32_t, std::string> metadata;
  // Each pair goes to VellFile::put_config before the rewrite.
  std::vector<std::pair<const char*, uint64_t>> config;
  // Passed through to the manifest unchanged; nullopt leaves the blob absent, as in every main
  // file but the sparse and edges ones.
  std::optional<ByteBuffer> sparse_index_bytes = std::nullopt;
  std::optional<ByteBuffer> edge_store_bytes = std::nullopt;
};

Status write_main_file(FileSystem& fs, const std::string& path, const MainFile& main) {
  // The HNSW settings are fixed so every main file carries the same parameters; only the metric
  // comes from the caller.
  VellSettings settings;
  settings.dimensions = kDimensions;
  settings.metric = main.metric;
  settings.hnsw_m = 8;
  settings.hnsw_ef_construction = 64;
  settings.hnsw_ef_search = 32;
  // Any error from opening or creating the file is returned before anything is written.
  VELLOX_ASSIGN_OR_RETURN(VellFile vell, VellFile::open_or_create(fs, path, settings));
  MetadataIndex index;
  // std::map visits slots in ascending order, so the index is built in the same order on every
  // run.
  for (const auto& [slot, json] : main.metadata) index.index_json(slot, Json::parse(json));
  VellContents contents;
  // Counts live ids only, so a deleted slot is not included: the main golden file has 2 live
  // records out of 3 slots.
  contents.live_count = main.ids.size();
  for (const auto& [id, slot] : main.ids) {
    // max_node_id ends as the highest live slot; with ids at slots 0 and 2 it is 2, and deleted
    // slot 1 does not raise it.
    contents.manifest.max_node_id = std::max<uint64_t>(contents.manifest.max_node_id, slot);
    // Both directions are filled so an id resolves to a slot and a slot back to its id.
    contents.manifest.id_to_index[id] = slot;
    contents.manifest.index_to_id[slot] = id;
  }
  for (const uint32_t slot : main.deleted) contents.manifest.deleted.add(slot);
  contents.manifest.metadata = main.metadata;
  // The index is stored as bytes inside the manifest; a serialisation failure returns without
  // rewriting the file.
  VELLOX_ASSIGN_OR_RETURN(contents.manifest.metadata_index, metadata_index_to_bytes(index));
  contents.manifest.sparse_index_bytes = main.sparse_index_bytes;
  contents.manifest.edge_store_bytes = main.edge_store_bytes;
  // Config keys are set on the open file first, so the rewrite below writes them along with the
  // contents.
  for (const auto& [key, value] : main.config) vell.put_config(key, value);
  return vell.rewrite(contents);
}

// One vector per slot; null for a deleted slot, which is written as zeros.
Status write_vectors_file(FileSystem& fs, const std::string& path,
                          const std::vector<const float*>& vectors) {
  VELLOX_ASSIGN_OR_RETURN(VectorsFile vecs, VectorsFile::open(fs, path, true));
  // Every null entry marks its slot deleted; for {kAlpha, nullptr, kGamma} the bitmap holds only
  // slot 1.
  Bitmap deleted;
  for (size_t slot = 0; slot < vectors.size(); ++slot) {
    if (vectors[slot] == nullptr) deleted.add(static_cast<uint32_t>(slot));
  }
  // Slots 0 to vectors.size() are written; the callback returns the null pointer for a deleted
  // slot, and the bitmap tells the writer which slots those are.
  return vecs.write_slots(
      kDimensions, 0, vectors.size(), [&](uint64_t slot) { return vectors[slot]; }, deleted);
}

// One entry before a truncation (so that the meta file exists), then every
// entry type: a two-entry write (the first flagged "more follow") among them.
Status write_log(FileSystem& fs, const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, path));
  // This "beta" deletion is the only entry written before the truncation.
  VELLOX_ASSIGN_OR_RETURN(WalEntry first, WalEntry::delete_node("beta"));
  VELLOX_TRY(wal.append_and_sync(std::move(first)));
  VELLOX_TRY(wal.truncate());
  VELLOX_ASSIGN_OR_RETURN(WalEntry insert,
                          WalEntry::insert_node("delta", kDelta, R"({"color":"green"})"));
  VELLOX_TRY(wal.append_and_sync(std::move(insert)));
  VELLOX_ASSIGN_OR_RETURN(WalEntry erase, WalEntry::delete_node("alpha"));
  VELLOX_TRY(wal.append_and_sync(std::move(erase)));
  // The two edge entries go in one append_batch call and are made durable by the single sync that
  // follows.
  std::vector<WalEntry> edges;
  // emplace_back returns a reference to the new element, so the entry's result is assigned into
  // the vector in place.
  VELLOX_ASSIGN_OR_RETURN(edges.emplace_back(),
                          WalEntry::insert_edge("delta", "gamma", "cites", 0.5f, R"({"w":1})"));
  VELLOX_ASSIGN_OR_RETURN(edges.emplace_back(), WalEntry::delete_edge("delta", "gamma", "cites"));
  VELLOX_TRY(wal.append_batch(edges));
  VELLOX_TRY(wal.sync());
  // A checkpoint entry takes no arguments, unlike the node and edge entries above.
  VELLOX_TRY(wal.append_and_sync(WalEntry::checkpoint()));
  // An insert with empty metadata, next to the "delta" insert that carries JSON, so both forms
  // appear in the log.
  VELLOX_ASSIGN_OR_RETURN(WalEntry bare, WalEntry::insert_node("epsilon", kGamma, ""));
  return wal.append_and_sync(std::move(bare));
}

Status write_records_snapshot(FileSystem& fs, const std::string& path) {
  RecordsSnapshot snapshot;
  // Slot 1 has no id and is marked deleted below; slot_count of 4 covers slots 0 through 3.
  snapshot.id_to_slot = {{"alpha", 0}, {"gamma", 2}, {"delta", 3}};
  snapshot.deleted.add(1);
  snapshot.metadata = {{0, R"({"color":"red"})"}, {3, R"({"color":"green"})"}};
  // Slot 3, "delta", is the only slot marked as changed since the last flush.
  snapshot.dirty_since_flush.add(3);
  snapshot.wal_truncation_epoch = 1;
  snapshot.checkpoint_sequence = 2;
  snapshot.wal_next_timestamp = 7;
  snapshot.slot_count = 4;
  return vellox::write_records_snapshot(fs, path, snapshot);
}

// Keyword, boolean and numeric fields, with a float value and an integer no
// double holds.
Status write_metadata_index(FileSystem& fs, const std::string& path) {
  MetadataIndex index;
  // Slot 0 has an integer n, slot 1 a fractional n, and slot 2 has no "ok" key.
  index.index_json(0, Json::parse(R"({"color":"red","ok":true,"n":1})"));
  index.index_json(1, Json::parse(R"({"color":"blue","ok":false,"n":2.5})"));
  // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot represent exactly.
  index.index_json(2, Json::parse(R"({"color":"red","n":9007199254740993})"));
  VELLOX_ASSIGN_OR_RETURN(const auto bytes, metadata_index_to_bytes(index));
  return replace_file(fs, path, bytes);
}

// Twelve nodes on a fixed grid; node i stands for slot 100 + i.
Status write_segment(FileSystem& fs, const std::string& path, uint64_t id, Metric metric,
                     bool quantized) {
  hnsw::HNSWParams params;
  params.m = 4;
  params.ef_construction = 16;
  // A fixed seed together with fixed vectors makes each run build the same graph.
  params.seed = 7;
  VELLOX_ASSIGN_OR_RETURN(auto index,
                          hnsw::HNSWIndex::create(kDimensions, params, metric, quantized));
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 12; ++i) {
    const float x = static_cast<float>(i);
    // Node i is (i, i mod 3, 1, -i/2); for example node 4 is (4, 1, 1, -2).
    const std::array<float, kDimensions> vector = {x, static_cast<float>(i % 3), 1.0f, -0.5f * x};
    VELLOX_TRY(index.insert(vector));
    slots.push_back(100 + i);
  }
  // Quantization is trained once, after all twelve inserts, and only for the quantized segment.
  if (quantized) VELLOX_TRY(index.train_quantization());
  const FrozenSegment segment =
      FrozenSegment::create(std::move(index), slots, id, FrozenSegment::NodeOrder::Keep);
  return segment.save(fs, path);
}

Status write_segment_lists(FileSystem& fs, const std::string& dir) {
  SegmentManifest manifest;
  manifest.config.dimensions = kDimensions;
  manifest.config.params.m = 4;
  manifest.config.params.ef_construction = 16;
  manifest.config.params.seed = 7;
  // Segments 1 and 2 are the two that write_golden_files saves; next_segment_id 3 is the id the
  // pending merge below claims.
  manifest.next_segment_id = 3;
  manifest.generation = 5;
  manifest.segment_ids = {1, 2};
  VELLOX_TRY(write_text(fs, in(dir, kGoldenManifest), build_manifest(manifest)));
  PendingMergeMarker marker;
  marker.merged_segment_id = 3;
  marker.source_ids = {1, 2};
  // 24 vectors is the twelve nodes of segment 1 plus the twelve of segment 2.
  marker.total_vectors = 24;
  return write_text(fs, in(dir, kGoldenPendingMerge), build_pending_merge(marker));
}

// A store that compaction renumbered: "alpha" deleted, "gamma" and "delta" at
// slots 0 and 1 of the vectors file of generation 1, and a merge of its
// graphs that left 4 dead nodes out.
Status write_compacted_store(FileSystem& fs, const std::string& dir) {
  // The ids start at slot 0, so the "green" metadata at slot 1 belongs to "delta" and nothing is
  // marked deleted.
  VELLOX_TRY(write_main_file(fs, in(dir, kGoldenCompactedMainFile),
                             {.metric = Metric::L2,
                              .ids = {{"gamma", 0}, {"delta", 1}},
                              .deleted = {},
                              .metadata = {{1, R"({"color":"green"})"}},
                              .config = {{kConfigVecFile, 1},
                                         {kConfigVecFileGeneration, 1},
                                         {kConfigVecSlotCount, 2},
                                         {kConfigWalNextTimestamp, 9}}}));
  VELLOX_TRY(
      write_vectors_file(fs, in(dir, kGoldenCompactedVectorsFile), {kGamma.data(), kDelta.data()}));
  PendingMergeMarker marker;
  marker.merged_segment_id = 5;
  marker.source_ids = {3, 4};
  marker.total_vectors = 24;
  // 24 source vectors minus 20 merged gives the 4 dead nodes the merge left out.
  marker.merged_vectors = 20;
  return write_text(fs, in(dir, kGoldenCompactedPendingMerge), build_pending_merge(marker));
}

// A text entry, then a sparse entry for a record with a dense vector and one
// for a sparse-only record (its dense vector a placeholder of zeros).
Status write_text_sparse_log(FileSystem& fs, const std::string& path) {
  VELLOX_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, path));
  // Carries the record's text in addition to the vector and metadata an ordinary insert takes.
  VELLOX_ASSIGN_OR_RETURN(WalEntry text,
                          WalEntry::insert_node_with_text("delta", kDelta, R"({"color":"green"})",
                                                          "the quick brown fox"));
  VELLOX_TRY(wal.append_and_sync(std::move(text)));
  // Indices and weights are paired by position and must have the same length; write_sparse_store
  // indexes the same pairs for "alpha".
  const uint32_t indices[] = {3, 17};
  const float weights[] = {0.5f, 1.25f};
  VELLOX_ASSIGN_OR_RETURN(WalEntry sparse,
                          WalEntry::insert_sparse("alpha", kAlpha, "", false, indices, weights));
  VELLOX_TRY(wal.append_and_sync(std::move(sparse)));
  // Value-initialised, so all four floats are zero.
  const std::array<float, kDimensions> zeros{};
  const uint32_t only_indices[] = {17, 40};
  const float only_weights[] = {2.0f, -0.5f};
  VELLOX_ASSIGN_OR_RETURN(WalEntry sparse_only,
                          WalEntry::insert_sparse("beta", zeros, R"({"kind":"sparse"})", true,
                                                  only_indices, only_weights));
  return wal.append_and_sync(std::move(sparse_only));
}

// "alpha" at slot 0 with a dense and a sparse vector, "beta" at slot 1
// sparse-only, "gamma" at slot 2 dense only. The sparse blob is laid out as
// the store saves it: the index, then the bitmap of sparse-only slots.
Status write_sparse_store(FileSystem& fs, const std::string& dir) {
  SparseIndex index;
  // These pairs match those written to the text and sparse log for "alpha" and "beta", so the
  // store and the log agree.
  VELLOX_ASSIGN_OR_RETURN(SparseVector alpha, SparseVector::from_pairs({{3, 0.5f}, {17, 1.25f}}));
  VELLOX_ASSIGN_OR_RETURN(SparseVector beta, SparseVector::from_pairs({{17, 2.0f}, {40, -0.5f}}));
  index.insert(0, std::move(alpha));
  index.insert(1, std::move(beta));
  Bitmap sparse_only;
  // Slot 1 is "beta", the only sparse-only record.
  sparse_only.add(1);
  // The index bytes come first and the encoded bitmap is appended directly after them, giving one
  // blob.
  ByteBuffer blob = index.to_bytes();
  CodecWriter marks;
  marks.put_bitmap(sparse_only);
  const ByteBuffer mark_bytes = marks.take();
  blob.insert(blob.end(), mark_bytes.begin(), mark_bytes.end());
  VELLOX_TRY(write_main_file(
      fs, in(dir, kGoldenSparseMainFile),
      {.metric = Metric::L2,
       .ids = {{"alpha", 0}, {"beta", 1}, {"gamma", 2}},
       .deleted = {},
       .metadata = {{1, R"({"kind":"sparse"})"}},
       .config = {{kConfigVecFile, 1}, {kConfigVecSlotCount, 3}, {kConfigWalNextTimestamp, 4}},
       .sparse_index_bytes = std::move(blob)}));
  const std::array<float, kDimensions> zeros{};
  // "beta" gets zeros rather than a null pointer, so its slot is written as a live vector, not a
  // deleted one.
  return write_vectors_file(fs, in(dir, kGoldenSparseVectorsFile),
                            {kAlpha.data(), zeros.data(), kGamma.data()});
}

// "alpha" at slot 0 and "gamma" at slot 1; "alpha" cites "gamma" (with
// metadata) and itself, and "gamma" links to "outside", which is no record.
Status write_edges_store(FileSystem& fs, const std::string& dir) {
  EdgeStore edges;
  edges.add_edge({.from_id = "alpha",
                  .to_id = "gamma",
                  .edge_type = "cites",
                  .weight = 0.5f,
                  .metadata = Json::parse(R"({"page":12,"note":"intro"})")});
  // An edge from "alpha" to itself, with no metadata.
  edges.add_edge(
      {.from_id = "alpha", .to_id = "alpha", .edge_type = "cites", .weight = 1.0f, .metadata = {}});
  edges.add_edge({.from_id = "gamma",
                  .to_id = "outside",
                  .edge_type = "links",
                  .weight = -2.0f,
                  .metadata = {}});
  // Serialising the edges can fail; the error is returned before the main file is written.
  VELLOX_ASSIGN_OR_RETURN(ByteBuffer bytes, edges.to_bytes());
  // Uses Cosine, like the main golden file, while the compacted and sparse stores use L2.
  VELLOX_TRY(write_main_file(
      fs, in(dir, kGoldenEdgesMainFile),
      {.metric = Metric::Cosine,
       .ids = {{"alpha", 0}, {"gamma", 1}},
       .deleted = {},
       .metadata = {},
       .config = {{kConfigVecFile, 1}, {kConfigVecSlotCount, 2}, {kConfigWalNextTimestamp, 5}},
       .edge_store_bytes = std::move(bytes)}));
  return write_vectors_file(fs, in(dir, kGoldenEdgesVectorsFile), {kAlpha.data(), kGamma.data()});
}

}  // namespace

// The order must match the header's list; the log meta file is listed even though Wal::open and
// truncate create it, not a helper here.
std::vector<std::string> golden_file_names() {
  return {kGoldenMainFile,
          kGoldenLog,
          kGoldenLogMeta,
          kGoldenRecordsSnapshot,
          kGoldenVectorsFile,
          kGoldenMetadataIndex,
          kGoldenFloatSegment,
          kGoldenSq8Segment,
          kGoldenManifest,
          kGoldenPendingMerge,
          kGoldenCompactedMainFile,
          kGoldenCompactedVectorsFile,
          kGoldenCompactedPendingMerge,
          kGoldenTextSparseLog,
          kGoldenSparseMainFile,
          kGoldenSparseVectorsFile,
          kGoldenEdgesMainFile,
          kGoldenEdgesVectorsFile};
}

Status write_golden_files(FileSystem& fs, const std::string& dir) {
  // Segment and pending-merge files live in these subdirectories, so they must exist before those
  // writers run.
  VELLOX_TRY(fs.create_dirs(in(dir, "db.segments")));
  VELLOX_TRY(fs.create_dirs(in(dir, "compacted.segments")));
  // Any file left from an earlier run is removed first, so that writers that open or create a file
  // begin from nothing.
  for (const std::string& name : golden_file_names()) {
    VELLOX_ASSIGN_OR_RETURN(const bool present, fs.exists(in(dir, name.c_str())));
    if (present) VELLOX_TRY(fs.remove(in(dir, name.c_str())));
  }
  // "alpha" at slot 0, "beta" at slot 1 (deleted), "gamma" at slot 2.
  VELLOX_TRY(write_main_file(
      fs, in(dir, kGoldenMainFile),
      {.metric = Metric::Cosine,
       .ids = {{"alpha", 0}, {"gamma", 2}},
       .deleted = {1},
       .metadata = {{0, R"({"color":"red"})"}, {2, R"({"color":"red"})"}},
       .config = {{kConfigVecFile, 1}, {kConfigVecSlotCount, 3}, {kConfigWalNextTimestamp, 1}}}));
  VELLOX_TRY(
      write_vectors_file(fs, in(dir, kGoldenVectorsFile), {kAlpha.data(), nullptr, kGamma.data()}));
  VELLOX_TRY(write_log(fs, in(dir, kGoldenLog)));
  VELLOX_TRY(write_records_snapshot(fs, in(dir, kGoldenRecordsSnapshot)));
  VELLOX_TRY(write_metadata_index(fs, in(dir, kGoldenMetadataIndex)));
  // Segment ids 1 and 2 match the segment_ids that write_segment_lists puts in the manifest.
  VELLOX_TRY(write_segment(fs, in(dir, kGoldenFloatSegment), 1, Metric::L2, false));
  VELLOX_TRY(write_segment(fs, in(dir, kGoldenSq8Segment), 2, Metric::L2, true));
  VELLOX_TRY(write_segment_lists(fs, dir));
  VELLOX_TRY(write_compacted_store(fs, dir));
  VELLOX_TRY(write_text_sparse_log(fs, in(dir, kGoldenTextSparseLog)));
  VELLOX_TRY(write_sparse_store(fs, dir));
  return write_edges_store(fs, dir);
}

}  // namespace vellox::test_support
