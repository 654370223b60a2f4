// Merging frozen segments into one graph: the largest one's graph extended by
// the live nodes of the others, or one rebuilt from every live node (nodes
// whose slot is dead are left out), on a dedicated thread building in the
// merge arena for background merges, or on the caller's for a synchronous
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "vellox/common/bitmap.h"
#include "vellox/common/fs.h"
#include "vellox/segments/segment.h"
#include "vellox/segments/segment_config.h"

namespace vellox {

// Where a persistent manager keeps its segment files.
struct SegmentDir {
  FileSystem* fs;
  std::string path;
};

// Every node of `segments` in list order whose slot is not in `dead`: its
// vector (decoded for quantized storage) and its slot word. The views stay
// valid while the segments and the returned value live.
struct CollectedVectors {
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  std::vector<std::vector<float>> decoded;  // owns decoded vectors
};
Result<CollectedVectors> collect_from_segments(std::span<const SharedFrozenSegment> segments,
                                               const Bitmap& dead);

// One graph over `vectors` with the configuration's parameters, metric and
// quantization, built in `arena`; node i gets slot word slots[i]. Fails once
// `stop` (when given) reads true.
Result<hnsw::HNSWIndex> build_merged_index(const SegmentConfig& config,
                                           std::span<const std::span<const float>> vectors,
                                           std::span<const uint32_t> slots, tbb::task_arena& arena,
                                           const std::atomic<bool>* stop = nullptr);

// One graph over the live nodes of `segments`, wrapped as segment
// `merged_id`. The largest segment's graph is extended by the others' nodes
// when few of its nodes are dead (those stay, passed over by searches until
// a compaction), so a merge costs what it adds; otherwise every live node is
// built again.
Result<SharedFrozenSegment> merge_segments(std::span<const SharedFrozenSegment> segments,
                                           const Bitmap& dead, const SegmentConfig& config,
                                           uint64_t merged_id, tbb::task_arena& arena,
                                           const std::atomic<bool>* stop = nullptr);

// A merge running on its own thread. It holds shared references to its
// source segments and reads them without locks (they are immutable). With a
// directory it saves the merged segment there, then the marker
// "pending_merge.meta", so that a crash before the result is installed
// leaves a merge the loader can complete.
//
// The thread never touches the manager that started it. Destroying the
// object stops the merge and joins the thread, so a merge never outlives
// its manager.
class BackgroundMerge {
 public:
  struct Outcome {
    Result<SharedFrozenSegment> segment;
    bool saved = false;  // the merged segment's file was written
  };

  // `dead`: the slots whose nodes are left out, as they were at the start.
  static std::unique_ptr<BackgroundMerge> start(std::vector<SharedFrozenSegment> sources,
                                                Bitmap dead, SegmentConfig config,
                                                uint64_t merged_id, std::optional<SegmentDir> dir);
  ~BackgroundMerge();
  BackgroundMerge(const BackgroundMerge&) = delete;
  BackgroundMerge& operator=(const BackgroundMerge&) = delete;

  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  // Ends the merge early, as a failed one (its result would be dropped):
  // the build stops and nothing more is written. Safe from any thread.
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  // Returns once the merge has finished, leaving its outcome to wait().
  void wait_until_finished() const { finished_.wait(false, std::memory_order_acquire); }
  // Waits for the thread and takes its outcome. Call once.
  Outcome wait();
  uint64_t merged_id() const { return merged_id_; }
  size_t source_count() const { return sources_.size(); }

 private:
  BackgroundMerge(std::vector<SharedFrozenSegment> sources, Bitmap dead, SegmentConfig config,
                  uint64_t merged_id, std::optional<SegmentDir> dir);
  void run();

  std::vector<SharedFrozenSegment> sources_;
  Bitmap dead_;
  SegmentConfig config_;
  uint64_t merged_id_;
  std::optional<SegmentDir> dir_;
  std::optional<Outcome> outcome_;  // written by the thread before finished_
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vellox
