/*
 * Builds merged segments and runs a merge off-thread. collect_from_segments gathers live nodes'
 * vectors and slot words across segments. extendable_base offers the largest segment when at most
 * one in eight of its nodes is dead, and merge_segments then either extends that graph with the
 * others' live nodes or rebuilds from every live node. BackgroundMerge::start runs run on its own
 * thread, which merges in the merge arena and, given a directory, saves the segment and then a
 * pending-merge marker. The thread publishes an Outcome through outcome_ and finished_ for wait to
 * take, and stop_ is passed to the graph build so it can end early.
 */
#include "vellox/segments/background_merge.h"

#include "vellox/common/worker_pool.h"
#include "vellox/hnsw/hnsw_error.h"
#include "vellox/segments/segment_manifest.h"

namespace vellox {

Result<CollectedVectors> collect_from_segments(std::span<const SharedFrozenSegment> segments,
                                               const Bitmap& dead) {
  CollectedVectors out;
  size_t total = 0;
  // Reserves for every node, dead ones included, so the arrays are sized once; the total is an
  // upper bound on what is kept.
  for (const auto& segment : segments) total += segment->index.len();
  out.vectors.reserve(total);
  out.slots.reserve(total);
  for (const auto& segment : segments) {
    const hnsw::NodeStorage& storage = segment->index.storage();
    for (uint32_t node = 0; node < storage.len(); ++node) {
      // dead is keyed by slot word, not node id, so one bitmap serves every segment.
      if (dead.contains(segment->slots[node])) continue;
      if (storage.is_sq8()) {
        auto decoded = storage.get_dequantized(node);
        if (!decoded) {
          return fail(hnsw::graph_error::internal("a quantized node has no readable vector"));
        }
        out.decoded.push_back(std::move(*decoded));
        // The span points at the decoded vector's heap buffer. That buffer stays in place when
        // out.decoded grows and moves its elements, so earlier spans stay valid.
        out.vectors.push_back(out.decoded.back());
      } else {
        out.vectors.push_back(storage.vector(node));
      }
      out.slots.push_back(segment->slots[node]);
    }
  }
  return out;
}

namespace {

// A graph with more dead nodes than one in this many is rebuilt rather than
// extended: its dead nodes would stay in the merged graph.
constexpr size_t kDeadShareToRebuild = 8;

// The largest segment, when its graph may be extended: its dead nodes stay
// in the merged graph (searches pass over them, a compaction removes them).
const FrozenSegment* extendable_base(std::span<const SharedFrozenSegment> segments,
                                     const Bitmap& dead) {
  const auto largest = std::ranges::max_element(
      segments, {}, [](const SharedFrozenSegment& segment) { return segment->index.len(); });
  // With no segments there is nothing to extend; the caller rebuilds and then fails with no
  // vectors.
  if (largest == segments.end()) return nullptr;
  const FrozenSegment& base = **largest;
  size_t dead_nodes = 0;
  for (uint32_t node = 0; node < base.index.len(); ++node) {
    if (dead.contains(base.slot_of(node))) ++dead_nodes;
  }
  // Integer form of dead/len <= 1/8. With 100 nodes, 12 dead pass (96 <= 100) but 13 do not (104 >
  // 100).
  return dead_nodes * kDeadShareToRebuild <= base.index.len() ? &base : nullptr;
}

// Base's graph extended by the live nodes of `others`, built in `arena`:
// base's nodes keep their ids and slot words, the others' follow.
Result<hnsw::HNSWIndex> extend_merged_index(const FrozenSegment& base,
                                            std::span<const SharedFrozenSegment> others,
                                            const Bitmap& dead, tbb::task_arena& arena,
                                            const std::atomic<bool>* stop) {
  VELLOX_ASSIGN_OR_RETURN(CollectedVectors collected, collect_from_segments(others, dead));
  VELLOX_ASSIGN_OR_RETURN(hnsw::HNSWIndex index, hnsw::HNSWIndex::build_extending(
                                                     base.index, collected.vectors, &arena, stop));
  // Base's nodes keep ids 0 to base_len-1 and the collected nodes follow in collection order, so
  // the slot words are assigned by those positions.
  const auto base_len = static_cast<uint32_t>(base.index.len());
  for (uint32_t node = 0; node < base_len; ++node) index.set_slot(node, base.slot_of(node));
  for (uint32_t i = 0; i < collected.slots.size(); ++i) {
    index.set_slot(base_len + i, collected.slots[i]);
  }
  return index;
}

}  // namespace

Result<hnsw::HNSWIndex> build_merged_index(const SegmentConfig& config,
                                           std::span<const std::span<const float>> vectors,
                                           std::span<const uint32_t> slots, tbb::task_arena& arena,
                                           const std::atomic<bool>* stop) {
  VELLOX_ASSIGN_OR_RETURN(
      hnsw::HNSWIndex index,
      hnsw::HNSWIndex::build_parallel(config.dimensions, config.params, config.metric,
                                      config.quantization, vectors, &arena, stop));
  // Node i of the built graph is vectors[i], so slot words pair up by position.
  for (uint32_t node = 0; node < slots.size(); ++node) index.set_slot(node, slots[node]);
  return index;
}

Result<SharedFrozenSegment> merge_segments(std::span<const SharedFrozenSegment> segments,
                                           const Bitmap& dead, const SegmentConfig& config,
                                           uint64_t merged_id, tbb::task_arena& arena,
                                           const std::atomic<bool>* stop) {
  std::optional<hnsw::HNSWIndex> index;
  // The pointer comparison below leaves base out of others, so each other segment is collected
  // once and base's nodes are not added twice.
  if (const FrozenSegment* base = extendable_base(segments, dead)) {
    std::vector<SharedFrozenSegment> others;
    for (const auto& segment : segments) {
      if (segment.get() != base) others.push_back(segment);
    }
    VELLOX_ASSIGN_OR_RETURN(index, extend_merged_index(*base, others, dead, arena, stop));
  } else {
    VELLOX_ASSIGN_OR_RETURN(CollectedVectors collected, collect_from_segments(segments, dead));
    // Only the rebuild path can be empty: with every node dead there is nothing to build.
    if (collected.vectors.empty()) {
      return fail(hnsw::graph_error::internal("No vectors to merge"));
    }
    VELLOX_ASSIGN_OR_RETURN(
        index, build_merged_index(config, collected.vectors, collected.slots, arena, stop));
  }
  // The decoded copies may go before the graph is wrapped: it owns its
  // vectors.
  return std::make_shared<const FrozenSegment>(
      FrozenSegment::create(std::move(*index), {}, merged_id, FrozenSegment::NodeOrder::Locality));
}

std::unique_ptr<BackgroundMerge> BackgroundMerge::start(std::vector<SharedFrozenSegment> sources,
                                                        Bitmap dead, SegmentConfig config,
                                                        uint64_t merged_id,
                                                        std::optional<SegmentDir> dir) {
  // Uses new rather than make_unique because the constructor is private. The thread holds a raw
  // pointer, which stays valid because the destructor stops and joins the thread before the
  // members go.
  std::unique_ptr<BackgroundMerge> merge(new BackgroundMerge(
      std::move(sources), std::move(dead), std::move(config), merged_id, std::move(dir)));
  // A failure to create the thread throws std::system_error; nothing
  // catches it, so it ends the process as an unrecoverable resource
  // failure.
  merge->thread_ = std::thread([raw = merge.get()] { raw->run(); });
  return merge;
}

BackgroundMerge::BackgroundMerge(std::vector<SharedFrozenSegment> sources, Bitmap dead,
                                 SegmentConfig config, uint64_t merged_id,
                                 std::optional<SegmentDir> dir)
    : sources_(std::move(sources)),
      dead_(std::move(dead)),
      config_(std::move(config)),
      merged_id_(merged_id),
      dir_(std::move(dir)) {}

BackgroundMerge::~BackgroundMerge() {
  // Nobody takes the outcome any more: the build need not finish.
  stop();
  // Joined after stop so the thread's reads of the members end before they are destroyed.
  if (thread_.joinable()) thread_.join();
}

void BackgroundMerge::run() {
  // The outcome starts as an error with saved false; the merge result or the caught exception
  // overwrites the segment below.
  Outcome outcome{fail(hnsw::graph_error::internal("merge thread ended abnormally")), false};
  try {
    outcome.segment = merge_segments(sources_, dead_, config_, merged_id_, merge_arena(), &stop_);
    // Saving happens only for a successful merge with a directory. The marker is written only
    // after the segment file, so a marker never names an unsaved segment.
    if (outcome.segment && dir_) {
      // The directory exists only from the store's first flush on.
      const std::string path = dir_->path + "/" + segment_file_name(merged_id_);
      Status staged = dir_->fs->create_dirs(dir_->path);
      if (staged) staged = (*outcome.segment)->save(*dir_->fs, path);
      if (staged) {
        outcome.saved = true;
        PendingMergeMarker marker;
        marker.merged_segment_id = merged_id_;
        for (const auto& source : sources_) {
          marker.source_ids.push_back(source->id);
          // total_vectors counts every source node, dead ones included, while merged_vectors
          // counts the merged graph, which is smaller after a rebuild that dropped dead nodes.
          marker.total_vectors += source->index.len();
        }
        marker.merged_vectors = (*outcome.segment)->index.len();
        const std::string text = build_pending_merge(marker);
        staged = replace_file(*dir_->fs, dir_->path + "/" + kPendingMergeName,
                              std::as_bytes(std::span(text)));
      }
      // A staging failure replaces the merged segment with that error, while saved still tells
      // whether the segment file was written.
      if (!staged) outcome.segment = fail(std::move(staged).error());
    }
  } catch (const std::exception& e) {
    outcome.segment = fail(hnsw::graph_error::internal(e.what()));
  }
  // outcome_ is written before the release store, so a reader that sees finished_ true also sees
  // the outcome; notify_all wakes wait_until_finished.
  outcome_.emplace(std::move(outcome));
  finished_.store(true, std::memory_order_release);
  finished_.notify_all();
}

BackgroundMerge::Outcome BackgroundMerge::wait() {
  // The join orders the thread's write of outcome_ before this read, whether or not finished_ was
  // observed.
  if (thread_.joinable()) thread_.join();
  Outcome outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

}  // namespace vellox
