// Builds one graph from many vectors at once on the worker pool.
//
// Vectors go straight into the final node storage; links live in concurrent
// neighbour tables until the build ends. The first 512 nodes are inserted on
// the calling thread so that workers start from a connected core; the rest
// are inserted concurrently, each searching only nodes whose own insert has
// finished. A builder may also start from a finished graph (extend): its
// nodes keep their ids, links and levels and are searchable from the start,
// and only the new nodes are inserted, so the work follows what is added. Lists that grew past
// their target are pruned in one parallel pass at the end, and the tables are then copied into the
// node records.
//
// Thread safety: one builder is driven by one caller; it spreads its own
// work over the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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
#include "vellox/hnsw/scalar_params.h"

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

  // A builder over base's nodes (ids 0 .. base.len() - 1, linked as they are)
  // followed by `vectors`; levels of the new nodes continue base's random
  // stream. A quantized base whose codes are trained keeps its quantizer:
  // the nodes it holds keep their codes and the new ones are encoded alike.
  static Result<std::unique_ptr<ParallelBuilder>> extend(
      const HNSWIndex& base, std::span<const std::span<const float>> vectors);

  ParallelBuilder(ParallelBuilder&&) = delete;
  ParallelBuilder& operator=(ParallelBuilder&&) = delete;

  // Inserts every new node, then prunes over-full lists. Runs in `arena` when
  // given, else in the caller's arena. Once `stop` (when given) reads true
  // the remaining nodes are left out: the graph is then unusable.
  void insert_all(tbb::task_arena* arena, const std::atomic<bool>* stop = nullptr);
  // The finished index; node i has slot word i. A quantized index is encoded
  // with the base's quantizer, or one trained on every node's vector.
  Result<HNSWIndex> into_index();

  // Bytes held while building: node storage, tables, levels and bitmaps.
  size_t memory_usage() const;
  size_t len() const { return storage_.len(); }

 private:
  static constexpr uint32_t kNoEntry = std::numeric_limits<uint32_t>::max();

  ParallelBuilder(NodeStorage storage, std::vector<uint8_t> levels, const HNSWParams& params,
                  Metric metric, bool quantized, uint64_t rng_state);

  // Checks what every build checks before doing any work.
  static Status check_input(size_t dimensions, const HNSWParams& params, Metric metric,
                            bool quantized, std::span<const std::span<const float>> vectors,
                            size_t existing);
  // Appends `vectors` as nodes of a new level drawn from rng_state.
  static void append_nodes(NodeStorage& storage, std::vector<uint8_t>& levels, uint64_t& rng_state,
                           const HNSWParams& params,
                           std::span<const std::span<const float>> vectors);
  // Takes over the base's links: its nodes are finished nodes.
  void adopt_links(const NodeStorage& base, std::optional<uint32_t> entry_point);

  template <typename MetricKind>
  void insert_range(size_t begin, size_t end);
  template <typename MetricKind>
  void insert_into_graph(uint32_t node, QueryBuffers& buffers, VisitedBits& visited);
  template <typename MetricKind>
  void connect(uint32_t node, uint32_t neighbor, size_t level, QueryBuffers& buffers);
  template <typename MetricKind>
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
  uint32_t first_new_ = 0;                 // nodes before it came linked
  std::optional<ScalarParams> quantizer_;  // kept from a quantized base
};

}  // namespace vellox::hnsw
