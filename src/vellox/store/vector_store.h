// One collection of records and everything built over them. Every database
// call ends in a method of this class.
//
// Not thread-safe: the owner wraps it in a read-write lock (shared for reads
// and searches, exclusive for writes).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/common/json.h"
#include "vellox/common/result.h"
#include "vellox/graph/edge_store.h"
#include "vellox/metadata/metadata_filter.h"
#include "vellox/metadata/metadata_index.h"
#include "vellox/multivec/multivec_storage.h"
#include "vellox/multivec/muvera_encoder.h"
#include "vellox/segments/segment_manager.h"
#include "vellox/sparse/sparse_index.h"
#include "vellox/store/matching_set_cache.h"
#include "vellox/store/options.h"
#include "vellox/store/record_store.h"
#include "vellox/store/rerank.h"
#include "vellox/store/search_plan.h"
#include "vellox/store/slot_filter.h"
#include "vellox/store/types.h"
#include "vellox/text/hybrid_fusion.h"
#include "vellox/text/text_index.h"

namespace vellox {

// One record of a batch write. The vector is a view: the caller keeps its
// floats alive until set_batch returns, so large inputs are copied once,
// straight into the record table.
struct BatchItem {
  std::string id;
  std::span<const float> vector;
  Json metadata;
  std::optional<std::string> text;  // set_items only
};

struct StoreFiles;
struct VellContents;
struct WalEntry;
class VectorsFile;

// The expensive half of a compaction, taken from the store as it was: the
// live slots then, in order, and their graph in the new numbering (node i
// stands for the record of kept[i], which becomes slot i).
struct PreparedCompaction {
  uint64_t numbering = 0;  // the numbering it was taken from; 0: nothing prepared
  size_t slot_count = 0;   // slots then
  std::vector<Slot> kept;
  std::optional<SegmentManager> segments;  // none when nothing was live
};

class VectorStore {
 public:
  // An in-memory store. Cannot fail today; returns a Result because later
  // options (an in-memory text index) can.
  static Result<VectorStore> build_with_options(const VectorStoreOptions& options);
  // Opens the persistent store at `path`, creating it with `options` when
  // its main file does not exist (the settings are durable on return). An
  // existing store keeps its stored settings; only the dimension (when the
  // stored one is 0), ef_search, rescore, oversample and the memory limit
  // are taken from `options`. The store owns its files and their lock
  // until it is destroyed.
  static Result<VectorStore> open_with_options(const std::string& path,
                                               const VectorStoreOptions& options,
                                               FileSystem& fs = posix_fs());

  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  ~VectorStore();

  // Compacts first when compaction_due() (with `prepared` when given); then
  // makes the whole current state durable in the main file, the vectors
  // file and the segments directory (waiting for a running background merge
  // first) and empties the log. An in-memory store only compacts. Refused,
  // before anything is written, by a store whose memory may hold a change
  // that was never acknowledged (see the write methods below).
  Status flush(std::optional<PreparedCompaction> prepared = std::nullopt);
  // Whether more than kAutoCompactThreshold of the slots are tombstones.
  bool compaction_due() const;
  // Rewrites the record table without tombstones: the live records keep
  // their order and take slots 0 .. len() - 1; the graphs are rebuilt over
  // them in one parallel build and the metadata index is rebuilt. Returns
  // the number of slots removed (deleted records and superseded versions),
  // 0 without changing anything when there are none. A persistent store's
  // files keep the old numbering until the next flush or checkpoint, which
  // rewrites all of them.
  Result<size_t> compact();
  // compact() in two steps, so that searches keep running while the graph
  // builds: prepare_compaction() needs only shared access; compact(prepared)
  // installs it under exclusive access, completed with what changed in
  // between (records written since join the graph; records deleted since
  // stay as tombstones and dead nodes until the next compaction). A prepared
  // compaction of another numbering (the store compacted or replaced since)
  // is set aside and the store compacts from scratch.
  Result<PreparedCompaction> prepare_compaction() const;
  Result<size_t> compact(PreparedCompaction prepared);
  // A flush that keeps searches running (the binding's flush and close):
  // wait_for_merge() needs only shared access and returns once a running
  // background merge has finished; merge_leftover_segments() installs it
  // under exclusive access, freezes the mutable segment and starts one more
  // merge over the segments left beside it, when the merge policy asks for
  // one (returns whether it did). That merge extends the merged graph, so it costs what the
  // leftover segments add; the caller waits for it the same way, then
  // flushes.
  void wait_for_merge() const;
  bool merge_leftover_segments();
  // Compacts when there is anything to remove, then freezes the mutable
  // segment and merges every frozen segment into one (after a running
  // background merge is installed); returns the number of vectors merged,
  // 0 when there was at most one segment.
  Result<size_t> optimize();
  // Log length that triggers a checkpoint (tests lower it).
  void set_wal_checkpoint_threshold(uint64_t entries);

  size_t len() const { return records_.len(); }
  bool is_empty() const { return records_.is_empty(); }
  size_t dimensions() const { return records_.dimensions(); }
  Metric metric() const { return distance_metric_; }
  size_t ef_search() const { return hnsw_ef_search_; }
  // 0 is accepted: every search then uses k as its beam width.
  void set_ef_search(size_t ef) { hnsw_ef_search_ = ef; }
  bool is_multi_vector() const { return muvera_encoder_.has_value(); }
  bool is_persistent() const { return files_ != nullptr; }
  // Entries in the write-ahead log (0 for an in-memory store).
  uint64_t wal_len() const;

  bool contains(std::string_view id) const { return records_.contains(id); }
  // The live record's vector and metadata (an empty object when it has none).
  std::optional<std::pair<Vector, Json>> get(std::string_view id) const;
  // Live ids and records in ascending slot order.
  std::vector<std::string> ids() const;
  std::vector<Record> items() const;
  StoreInfo info() const;

  // Writes. In a persistent store, set() and update() log their record
  // and apply it in memory while the entry syncs, and return once both are
  // done; a sync that fails takes the change back, so a write that fails
  // changes nothing (durable_log.h). Deletions are logged and synced before
  // they are applied. Batches are not logged: the next flush or checkpoint
  // makes them durable. A failed take-back leaves the store refusing every
  // write, flush and compaction until it is reopened; reads keep working.
  //
  // Inserts or replaces one record; returns its new slot. The first vector
  // of a store without a dimension fixes it.
  Result<Slot> set(std::string_view id, std::span<const float> vector, Json metadata) {
    return set_with_sparse(id, vector, std::move(metadata), nullptr);
  }
  // Writes a batch: records whose id is live are replaced first, then the
  // new ids are inserted. Returns the slots in that order. Every item is
  // checked (dimension, finite values, record limits, metadata) before any
  // is written, so a refused batch writes nothing; only a failure while
  // building its graph can leave earlier items written.
  Result<std::vector<Slot>> set_batch(std::vector<BatchItem> items);
  // The checks set_batch makes on every item before it writes any. A list
  // written one record at a time is checked with it first, so that a list
  // with a bad item writes nothing either.
  Status check_batch(std::span<const BatchItem> items) const;
  // Replaces the vector (moving the record to a new slot) and/or the
  // metadata (in place). REQUIRES: at least one of the two is given.
  Status update(std::string_view id, std::optional<std::span<const float>> vector,
                std::optional<Json> metadata);

  // Record text (record_text.cc). A record's text is kept in its metadata
  // under "text" (metadata that is not an object keeps none) and, once the
  // store has a text index, indexed for keyword search.
  //
  // Writes a list of items: a batch (set_batch) when none has text, else
  // one record at a time in list order, each text put into its metadata
  // (refused when that holds a "text" of its own) and indexed, the text
  // index enabled first when the store has none. Returns how many.
  Result<size_t> set_items(std::vector<BatchItem> items);
  // update() with `text` put into the given metadata, else into the
  // record's own. Without a text index and without a new vector the record
  // stays in its slot; with one the record is written again with its text.
  Status update_with_text(std::string_view id, std::optional<std::span<const float>> vector,
                          std::optional<Json> metadata, std::string text);
  // Multi-vector documents (multivec_writes.cc, multivec_search.cc). A
  // multi-vector store keeps each document as a record whose vector is the
  // encoding of its tokens, and the tokens themselves slot by slot beside
  // the record table. Its records are written only as documents: set(),
  // set_batch(), set_items() and update() with a vector or text refuse.
  //
  // An in-memory multi-vector store. Fails as MuveraEncoder::create does.
  static Result<VectorStore> multi_vector_with(size_t token_dim, const MultiVectorConfig& config);
  // The token dimension (0 for a single-vector store); dimensions() is the
  // encoding's.
  size_t token_dimension() const;
  // Writes or replaces one document (logged like set()); returns its slot.
  // Every check (tokens, pooled count, metadata, the log's entry limit) is
  // made before anything is written.
  Result<Slot> set_multi_vector(std::string_view id, std::span<const std::span<const float>> tokens,
                                Json metadata);
  // The k best documents for the query tokens: exact late-interaction
  // scores over every document of a small store, else over the candidates
  // the encodings find, or the encodings' ranking alone (Rerank::off()).
  // Distances are negated scores.
  Result<std::vector<SearchResult>> search_multi_vector(
      std::span<const std::span<const float>> query_tokens, size_t k, const SearchOptions& options,
      Rerank rerank) const;

  // Keyword and hybrid search (text_writes.cc, text_search.cc).
  //
  // Gives the store a text index, kept in the directory text_index_dir()
  // of a persistent store (whose presence at open means the same), in
  // memory otherwise; its writer budget is `config`, else the store
  // options', else 50 MB. A store that has one keeps it unchanged.
  Status enable_text_search(std::optional<TextSearchConfig> config = std::nullopt);
  bool has_text_search() const { return text_index_.has_value(); }
  // set() that also indexes `text` under the id: logged with the record,
  // indexed once the write has succeeded. Fails without a text index.
  Result<Slot> set_with_text(std::string_view id, std::span<const float> vector,
                             std::string_view text, Json metadata);
  // The k live records whose text best matches `query` (BM25, best first).
  // Fails without a text index, on k = 0 and on a malformed query.
  Result<std::vector<TextSearchResult>> search_text(std::string_view query, size_t k) const;
  // Dense and keyword candidates (2k each, 4k under a filter, the filter
  // applied inside both searches) fused by weighted reciprocal rank
  // fusion, best first; alpha weighs the dense side (0.5 by default),
  // rrf_k defaults to 60.
  Result<std::vector<HybridSearchResult>> search_hybrid(std::span<const float> query,
                                                        std::string_view query_text, size_t k,
                                                        const std::optional<MetadataFilter>& filter,
                                                        std::optional<float> alpha,
                                                        std::optional<size_t> rrf_k) const;
  // Tombstones the live records among `ids`; returns how many.
  Result<size_t> delete_batch(std::span<const std::string> ids);
  // Tombstones the live records whose metadata the filter selects (records
  // without metadata never); returns how many.
  Result<size_t> delete_by_filter(const MetadataFilter& filter);
  // The number of live records whose metadata the filter selects (records
  // without metadata never count).
  size_t count_by_filter(const MetadataFilter& filter) const;

  // The k nearest live records (that the filter selects) under the
  // options, ascending by distance: min(k, such records) of them before the
  // distance cut. Dead graph nodes are walked through but never take a
  // result place, and a graph answer that still comes up short is topped
  // up from an exact scan. Fails on k = 0, ef < k, a negative distance
  // cut, a query of another dimension or with non-finite values.
  Result<std::vector<SearchResult>> search(std::span<const float> query, size_t k,
                                           const SearchOptions& options) const;
  // One outcome per query, in query order; queries run on the worker pool
  // under one plan.
  std::vector<Result<std::vector<SearchResult>>> search_batch(
      std::span<const std::span<const float>> queries, size_t k,
      const SearchOptions& options) const;
  // How a search with these arguments is answered (search_plan.h).
  // REQUIRES: check_search(k, options) passed; `matching` outlives the plan.
  SearchPlan plan_search(size_t k, const SearchOptions& options, const SlotFilter* matching) const;

  // True when live records exist without any graph and there are too many
  // of them (more than 100) for the exact scan to stand in.
  bool needs_index_rebuild() const { return !segments_ && records_.len() > kRebuildThreshold; }
  // Builds the graphs over every live record when the store has none.
  Status rebuild_index();
  // Freezes the mutable segment early when the graphs use more memory than
  // the limit allows.
  void check_memory_pressure();

  // Edges between ids (edges.cc): ids need not be records, and deleting a
  // record removes the edges that touch it. Writes are logged and synced
  // before memory changes, so a write that fails changes nothing; a batch is
  // synced once. The graph exists from the first edge written (or loaded) on.
  bool has_edge_store() const { return edge_store_.has_value(); }
  // The graph, or an empty one before the first edge: its queries then give
  // what a store without edges answers.
  const EdgeStore& edges() const;
  Status add_edge(Edge edge);
  // Returns how many edges were new (an empty list creates no graph).
  Result<size_t> add_edges(std::vector<Edge> edges);
  // False, logging nothing, when the edge does not exist.
  Result<bool> remove_edge(std::string_view from_id, std::string_view to_id,
                           std::string_view edge_type);

  const std::optional<SegmentManager>& segments() const { return segments_; }

  const MetadataIndex& metadata_index() const { return metadata_index_; }

  // Sparse vectors (sparse_writes.cc, sparse_search.cc). The index exists
  // from enable_sparse() or the first sparse write on; it is never dropped.
  // Sparse writes are logged like set() (one entry holding the record and
  // its sparse vector), and the index is saved with every flush.
  void enable_sparse();
  bool has_sparse() const { return sparse_index_.has_value(); }
  const std::optional<SparseIndex>& sparse_index() const { return sparse_index_; }
  // Attaches a sparse vector to the live record `id`, which keeps its dense
  // vector, its slot and (when `metadata` is not given) its metadata; a new
  // id becomes a sparse-only record: a placeholder dense vector of zeros
  // that no graph holds and no dense search returns (until the record is
  // written with a dense vector). A new id needs the store's dimension.
  Status set_sparse(std::string_view id, SparseVector sparse, std::optional<Json> metadata);
  // set() of the record with its sparse vector.
  Status set_hybrid_sparse(std::string_view id, std::span<const float> vector, SparseVector sparse,
                           Json metadata);
  // The k live records (that the filter selects) of highest inner product
  // with the query, best first; `distance` is the negated product. Only
  // records sharing a dimension with the query are scored.
  Result<std::vector<SearchResult>> sparse_search(const SparseVector& query, size_t k,
                                                  const MetadataFilter* filter) const;
  // Reciprocal rank fusion of the dense search (weight alpha) and the
  // sparse search (weight 1 - alpha), 4k candidates each; `distance` is the
  // negated fused score.
  Result<std::vector<SearchResult>> hybrid_sparse_search(std::span<const float> query_vector,
                                                         const SparseVector& sparse_query, size_t k,
                                                         float alpha,
                                                         const MetadataFilter* filter) const;

  const RecordStore& records() const { return records_; }
  RecordStore& records() { return records_; }

  size_t hnsw_m() const { return hnsw_m_; }
  size_t hnsw_ef_construction() const { return hnsw_ef_construction_; }
  bool rescore() const { return rescore_; }
  float oversample() const { return oversample_; }

 private:
  static constexpr size_t kRebuildThreshold = 100;
  // Filtered searches score a known matching set of at most
  // max(ef, kDirectScoringMinEf) * M slots directly.
  static constexpr size_t kDirectScoringMinEf = 128;

  VectorStore();
  // Tests put a persistent store's log out of step, which no file system
  // fault can do: a take-back fails only in memory.
  friend struct VectorStoreTestAccess;

  // Persistence (persistence.cc): opening, recovery, checkpoints and flush.
  // The log side of the writes is files_->log's (durable_log.h).
  Status load_files(const VectorStoreOptions& options, bool created);
  // Refuses the open when the log no longer reaches back to the entries the
  // loaded checkpoint leaves to it (from `first_uncovered`, the checkpoint's
  // recorded log timestamp, on): they were lost with a records snapshot.
  // `logged` are the log's entries after its last checkpoint entry.
  Status check_log_reaches_back(uint64_t first_uncovered, bool snapshot_used,
                                std::span<const WalEntry> logged) const;
  // Applies log entries no checkpoint holds; true when any of them changed
  // a record.
  Result<bool> replay_log(std::span<const WalEntry> entries);
  // The stored metadata index when `stored` describes the restored records
  // and decodes; otherwise one built from the records.
  void restore_metadata_index(const std::optional<std::vector<std::byte>>& stored);
  // Makes everything the log holds durable elsewhere (a records snapshot,
  // or a flush without the segments) and empties the log.
  Status checkpoint_wal();
  // Fails once memory may hold a change that was never acknowledged (a
  // write whose failed sync could not be taken back): such a store refuses
  // every write until it is reopened. Always passes for in-memory stores.
  Status check_in_step() const;
  Status write_new_vectors();
  // Every slot's vector (zeros for tombstones) into a new vectors file of
  // `generation`, synced.
  Result<VectorsFile> write_renumbered_vectors(uint64_t generation);
  // Removes vectors files of other generations than the one in use.
  void remove_other_vectors_files();
  // flush(); a checkpoint of a full log leaves the segments out (saving
  // them would stall the write that filled the log).
  Status flush_internal(bool save_segments_too);

  // Segment files (segment_files.cc).
  std::string segments_dir() const;
  // Graphs for the restored records: the saved segments when they can be
  // trusted (completed with the records written since), else a rebuild.
  Status restore_segments();
  // The saved segments completed with later records, or nothing when the
  // directory is missing, damaged or does not match the records.
  Result<std::optional<SegmentManager>> load_trusted_segments() const;
  // Saves the graphs and puts their generation into the main file's next
  // rewrite; after that rewrite, the earlier generations' files go.
  Status save_segments();
  void remove_unlisted_segment_files();

  Status check_store_dimension(size_t length) const;
  SegmentConfig segment_config(size_t dimensions) const;
  // A manager over every live record (empty when there is none), staging
  // its merges in the segments directory of a persistent store.
  Result<SegmentManager> build_segments_over_live_records(size_t dimensions) const;
  // A manager whose graph holds vectors[i] for slots[i] (empty when there
  // are none), set up as above.
  Result<SegmentManager> build_segments(size_t dimensions,
                                        std::span<const std::span<const float>> vectors,
                                        std::vector<uint32_t> slots) const;
  // Search (search_plan.cc, search.cc). The checks of a search's
  // arguments, made once per call, and of each query.
  Status check_search(size_t k, const SearchOptions& options) const;
  Status check_query(std::span<const float> query) const;
  // max(ef given, else the stored ef_search, k).
  size_t effective_ef(const SearchOptions& options, size_t k) const;
  // The share of graph nodes the filter selects: known from the index's
  // candidate set, else estimated on a sample of slots.
  float matching_share(const SlotFilter& matching, size_t nodes) const;
  // The largest known matching set a filtered search scores directly.
  size_t direct_scoring_limit(size_t ef) const;
  // The largest candidate set a filtered search confirms up front.
  size_t confirm_limit(const SearchOptions& options, size_t k) const;
  // The filter's matching slots for searches, taken from the cache of
  // matching sets while the metadata index is unchanged.
  SlotFilter search_filter(const MetadataFilter& filter, size_t confirm_up_to) const;
  // One query under `plan`: checked, answered, cut by distance.
  Result<std::vector<SearchResult>> search_planned(const SearchPlan& plan,
                                                   std::span<const float> query,
                                                   const SearchOptions& options,
                                                   const SlotFilter* matching) const;
  // The plan's (slot, reported distance) pairs, ascending.
  std::vector<SlotDistance> run_plan(const SearchPlan& plan, std::span<const float> query,
                                     const SlotFilter* matching) const;
  // The hits of the plan's graph mode.
  std::vector<SegmentSearchResult> walk_graphs(const SearchPlan& plan, std::span<const float> query,
                                               const SlotFilter* matching) const;
  // The k nearest matching live records, each scored exactly.
  std::vector<SlotDistance> score_matching(std::span<const float> query, size_t k,
                                           const SlotFilter& matching) const;
  // set(), with the record's sparse vector and its text for the text
  // index when given (never both).
  Result<Slot> write_record(std::string_view id, std::span<const float> vector, Json metadata,
                            const SparseVector* sparse, std::optional<std::string_view> text);
  // The text index of a persistent store: opened at open when its
  // directory exists (the log's text entries then replay into it).
  std::string text_index_dir() const;
  Status open_existing_text_index();
  // A logged text write at open. A log with text but no index directory
  // (lost or removed) gets a new index, filled by the replay.
  Status replay_text(std::string_view id, std::string_view text);
  // Makes the text index's changes durable: before anything that empties
  // the log of the entries that hold them.
  Status commit_text();
  // set(), and with `sparse` given also the record's sparse vector.
  Result<Slot> set_with_sparse(std::string_view id, std::span<const float> vector, Json metadata,
                               const SparseVector* sparse);
  // Sparse maintenance (sparse_writes.cc): a record re-written at a new
  // slot takes its sparse vector along.
  void carry_sparse(Slot from, Slot to);
  // A tombstoned slot's sparse vector goes.
  void drop_sparse(Slot slot);
  // Compaction's renumbering.
  void renumber_sparse(const RecordStore::SlotMap& old_to_new);
  // The index's bytes followed by the sparse-only slots; nothing without an
  // index.
  std::optional<std::vector<std::byte>> sparse_bytes() const;
  // False for a sparse-only record, whose dense vector is a placeholder of
  // zeros: no graph holds it and no dense search returns it.
  bool has_dense_vector(Slot slot) const {
    return sparse_only_.isEmpty() || !sparse_only_.contains(slot);
  }
  // The log entry of the live record at `slot` as it is now, with
  // `metadata_text`: a sparse one (keeping whether it is sparse-only) when
  // it has a sparse vector.
  Result<WalEntry> record_entry(Slot slot, std::string_view metadata_text,
                                const SparseVector* sparse = nullptr) const;
  // set_sparse() of the live record at `slot`.
  Status set_sparse_of_record(Slot slot, SparseVector sparse, std::optional<Json> metadata);
  // A logged sparse write, applied again at open.
  Status replay_sparse_write(const WalEntry& entry);
  // The index of the main file's bytes, if it has any; then, after the log
  // is replayed, only the vectors of live records are kept.
  Status restore_sparse_index(const std::optional<std::vector<std::byte>>& stored);
  void drop_sparse_of_dead_slots();
  // write_record() of a persistent store: apply_set() runs while the
  // record's log entry syncs, and take_back_set() undoes it when the sync
  // fails.
  Result<Slot> set_logged(std::string_view id, std::span<const float> vector, Json metadata,
                          std::string_view metadata_text, const SparseVector* sparse,
                          std::optional<std::string_view> text);
  // The in-memory half of set(): record table, metadata index and graph.
  Result<Slot> apply_set(std::string_view id, std::span<const float> vector, Json metadata,
                         std::optional<Slot> old_slot, const SparseVector* sparse = nullptr);
  // Undoes apply_set() after its log entry failed to sync: the record it
  // replaced, if any, is written back (in a new slot).
  Status take_back_set(std::string_view id, Slot slot, std::optional<Record> replaced);
  // The in-memory half of a metadata update, in place; also its take-back.
  Status replace_metadata(Slot slot, std::optional<Json> metadata);
  // Logs and syncs the deletion of every live record among `ids`, before
  // any is applied. REQUIRES: a persistent store.
  Status log_deletes(std::span<const std::string> ids);
  // The writing half of set_batch(), after its checks: the records, then
  // their graph. REQUIRES: `items` is not empty and passed check_batch().
  Result<std::vector<Slot>> apply_batch(std::vector<BatchItem>& items);
  // A chunk of a list with text (record_text.cc): logged in one synced
  // write, then applied as a batch and its texts indexed.
  Status write_logged_batch(std::vector<BatchItem> items);
  // The log side of edge writes: appends and syncs `entries`; once memory
  // holds them, checkpoint_edges_if_due() checkpoints a full log.
  Status log_edge_changes(std::span<WalEntry> entries);
  void checkpoint_edges_if_due();
  // A record's deletion logs the removal of each edge that touches it, and
  // then removes them.
  Status log_record_edge_deletes(std::string_view id, std::vector<WalEntry>& entries);
  void remove_record_edges(std::string_view id);
  // The graph at open: the main file's, with the log's edge changes on top.
  Status restore_edges(const std::optional<std::vector<std::byte>>& stored,
                       std::span<const WalEntry> logged);
  // Writes one record of a batch into the record table and the metadata
  // index (not into a graph).
  Result<Slot> insert_record(BatchItem& item);
  // The slot of the id's live record, if any.
  std::optional<Slot> live_slot(std::string_view id) const;
  // Keep the metadata index and the graphs in step with the record table: a
  // slot is indexed under the metadata its record holds while it is live;
  // bury() is called once a slot is tombstoned, and leaves its postings and
  // marks its graph node dead (searches walk through it, merges drop it,
  // compaction removes it).
  void index_metadata(Slot slot);
  void unindex_metadata(Slot slot);
  void bury(Slot slot);
  // Points the record table at the full-precision vectors the graphs keep
  // (float graphs only), so each graphed vector is held once. Every method
  // that changes the graphs ends with it: after a graph is built, loaded,
  // frozen, merged, grown or dropped the table is repointed (or takes back
  // its own copies) before the writer's lock is released. Cheap when only
  // the mutable graph gained nodes in place (shared_vectors.cc).
  void share_graph_vectors();
  // Calls share_graph_vectors() when the method that holds it returns, on
  // every path.
  struct ShareOnReturn {
    VectorStore& store;
    ~ShareOnReturn() { store.share_graph_vectors(); }
  };
  std::vector<SlotDistance> rescore(std::span<const float> query,
                                    std::span<const SegmentSearchResult> candidates,
                                    size_t k) const;

  // Multi-vector side (multivec_writes.cc). Refuses a single-vector write
  // of a multi-vector store.
  Status check_single_vector_write() const;
  Status set_up_multi_vector(const MultiVectorSetup& setup);
  // The in-memory half of set_multi_vector(), and its take-back.
  Result<Slot> apply_multi_vector(std::string_view id, std::span<const float> fde,
                                  std::span<const float> tokens, Json metadata,
                                  std::optional<Slot> old_slot);
  Status take_back_multi_vector(std::string_view id, Slot slot, std::optional<Record> replaced,
                                std::optional<Slot> old_slot);
  // The tokens of `from` (none when absent) become those of `to`, the
  // record's new slot.
  void move_tokens(std::optional<Slot> from, Slot to);
  // Aborts unless the token storage has one entry per record slot.
  void check_token_lockstep() const;
  // Replays a logged document.
  Status replay_multi_vector(const WalEntry& entry);
  // The encoder from the main file's configuration and the stored tokens;
  // fails the open on anything missing or damaged.
  Status load_multi_vector();
  // The configuration and the token blobs for the main file's next rewrite.
  void put_multi_vector_contents(VellContents& contents, std::vector<std::byte>& token_bytes);
  // Renumbers the tokens as compaction renumbered the records.
  void compact_tokens(std::span<const Slot> old_to_new);

  // Identifies the store's slot numbering: new for every store and after
  // every compaction, so that a prepared compaction finds out it is stale.
  static uint64_t next_numbering();
  uint64_t numbering_ = next_numbering();
  RecordStore records_;
  MetadataIndex metadata_index_;
  std::optional<SparseIndex> sparse_index_;
  Bitmap sparse_only_;  // live slots without a dense vector of their own
  std::unique_ptr<MatchingSetCache> matching_sets_ = std::make_unique<MatchingSetCache>();
  // Declared before the segments so that it is destroyed after them: a
  // running merge writes into the segments directory, and it is joined
  // while the main file's lock still makes this store the owner.
  std::unique_ptr<StoreFiles> files_;       // persistent stores only
  std::optional<SegmentManager> segments_;  // created by the first insert
  std::optional<EdgeStore> edge_store_;     // created by the first edge
  bool pending_quantization_ = false;
  size_t hnsw_m_ = kDefaultM;
  size_t hnsw_ef_construction_ = kDefaultEfConstruction;
  size_t hnsw_ef_search_ = kDefaultEfSearch;
  Metric distance_metric_ = Metric::L2;
  std::optional<size_t> segment_capacity_;
  bool rescore_ = false;
  float oversample_ = kDefaultOversample;
  std::optional<size_t> max_memory_bytes_;
  std::optional<TextIndex> text_index_;
  std::optional<TextSearchConfig> text_search_config_;  // from the options; never stored
  // The node blocks the record table was last pointed into (the mutable
  // graph's first, null when it had none) and the mutable graph's node
  // count then.
  std::vector<const std::byte*> shared_blocks_;
  size_t shared_mutable_nodes_ = 0;
  // Both present exactly in a multi-vector store.
  std::optional<MuveraEncoder> muvera_encoder_;
  std::optional<MultiVecStorage> multivec_storage_;
};

// Options of a new multi-vector store: dimension of the tokens' encoding,
// inner product, M 16, ef 100 for building and searching. Fails as
// MuveraEncoder::create does.
Result<VectorStoreOptions> multi_vector_store_options(size_t token_dim,
                                                      const MultiVectorConfig& config);

// Checks a query's length against the store's dimension before any kernel
// sees it.
Status check_query_dimension(size_t store_dimensions, size_t query_length);

}  // namespace vellox
