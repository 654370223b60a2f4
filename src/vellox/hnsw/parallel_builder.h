// Builds one graph from many vectors at once on the worker pool.
//
// Vectors go straight into the final node storage; links live in concurrent
// neighbour tables until the build ends. The first 512 nodes are inserted on
// the calling thread so that workers start from a connected core; the rest
// are inserted concurrently, each searching only nodes whose own insert has
// finished. Lists that grew past their target are pruned in one parallel
// pass at the end, and the tables are then copied into the node records.
//
// Thread safety: one builder is driven by one caller; it spreads its own
// work over the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "vellox/distance/metric.h"
#include "vellox/hnsw/atomic_bitvec.h"
#include "vellox/hnsw/hnsw_error.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/hnsw_params.h"
#include "vellox/hnsw/neighbor_tables.h"
#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/query_buffers.h"

namespace vellox::hnsw {

class VisitedBits;

class ParallelBuilder {
 public:
  static constexpr size_t kSequentialPrefix = 512;

  // Validates everything up front (parameters, lengths, finiteness), so a
  // bad vector anywhere fails the build before any work is done. Copies the
  // vectors and draws every node's level in input order.
  static Result<std::unique_ptr<ParallelBuilder>> create(
      size_t dimensions, const HNSWParams& params, Metric metric, bool quantized,
      std::span<const std::span<const float>> vectors);

  ParallelBuilder(ParallelBuilder&&) = delete;
  ParallelBuilder& operator=(ParallelBuilder&&) = delete;

  // Inserts every node, then prunes over-full lists. Runs in `arena` when
  // given, else in the caller's arena. Once `stop` (when given) reads true
  // the remaining nodes are left out: the graph is then unusable.
  void insert_all(tbb::task_arena* arena, const std::atomic<bool>* stop = nullptr);
  // The finished index; node i is input vector i with slot word i.
  Result<HNSWIndex> into_index();

  // Bytes held while building: node storage, tables, levels and bitmaps.
  size_t memory_usage() const;
  size_t len() const { return storage_.len(); }

 private:
  static constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();

  ParallelBuilder(NodeStorage storage, std::vector<uint8_t> levels, const HNSWParams& params,
                  Metric metric, bool quantized, uint64_t rng_state);

  template <typename GraphMetric>
  void insert_range(size_t begin, size_t end);
  template <typename GraphMetric>
  void insert_into_graph(uint32_t node, QueryBuffers& buffers, VisitedBits& visited);
  template <typename GraphMetric>
  void connect(uint32_t node, uint32_t neighbor, size_t level, QueryBuffers& buffers);
  template <typename GraphMetric>
  void prune_all_overflows(tbb::task_arena* arena);
  void maybe_update_entry_point(uint32_t node);

  friend class BuilderGraph;

  NodeStorage storage_;
  NeighborTables tables_;
  AtomicBitVec ready_;
  AtomicBitVec needs_pruning_;
  std::atomic<uint32_t> entry_point_{kNoEntry};
  HNSWParams params_;
  Metric metric_;
  bool quantized_;
  uint64_t rng_state_;
};

}  // namespace vellox::hnsw
