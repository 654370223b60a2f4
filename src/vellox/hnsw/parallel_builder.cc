/*
 * Builds an HNSW graph with many threads. create() or extend() first puts every vector into float
 * NodeStorage and draws its level, so the node count is fixed before the builder exists.
 * insert_all() then links the new nodes: a short prefix is inserted one at a time, and the rest in
 * TBB chunks. Links live in tables_ behind per-node spin locks, and ready_ marks the nodes a
 * search may walk. Lists that outgrow their target are flagged in needs_pruning_ and trimmed at
 * the end. into_index() copies the links into the storage, or into freshly encoded SQ8 storage,
 * and hands it to HNSWIndex; run_build() chains these steps and honours the stop flag.
 */
#include "vellox/hnsw/parallel_builder.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vellox/common/prefetch.h"
#include "vellox/hnsw/layer_search.h"
#include "vellox/hnsw/neighbor_selection.h"
#include "vellox/hnsw/node_vectors.h"
#include "vellox/hnsw/visited_bits.h"

namespace vellox::hnsw {

// The layer search's view of a graph under construction: vectors from the
// node storage, links from the tables, and only finished nodes traversable.
class BuilderGraph : public NodeVectors {
 public:
  // The view is taken over storage_ once all nodes are appended, so it covers every node,
  // including those not yet inserted; is_traversable keeps searches off those.
  explicit BuilderGraph(const ParallelBuilder& builder)
      : NodeVectors(builder.storage_), builder_(builder) {}

  // Prefetches the head of the node's float vector, which is dimensions() * 4 bytes long.
  void prefetch(uint32_t id) const {
    prefetch_head(vector_bytes(id), dimensions() * sizeof(float));
  }
  // A node is set here only after all its own lists are assigned, either by insert_range or by
  // adopt_links, so a search never starts from a half-linked node.
  bool is_traversable(uint32_t id) const { return builder_.ready_.test(id); }
  template <typename F>
  void for_each_neighbor(uint32_t id, size_t level, F&& f) const {
    // Links come from tables_, not from the storage records; those are filled only in into_index.
    builder_.tables_.for_each(id, level, f);
  }

 private:
  const ParallelBuilder& builder_;
};

namespace {

// Splits [begin, end) into blocked ranges with a grain of 16 and gives the body each half-open
// subrange; an empty range returns before touching the arena.
template <typename Body>
void run_parallel(tbb::task_arena* arena, size_t begin, size_t end, const Body& body) {
  if (begin >= end) return;
  const auto loop = [&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(begin, end, 16),
        [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
  };
  // execute() from outside the arena joins it and returns when the loop is
  // done; from inside it simply runs the loop, which TBB nests without any
  // blocking wait.
  if (arena != nullptr) {
    arena->execute(loop);
  } else {
    loop();
  }
}

}  // namespace

// ready_ and needs_pruning_ are sized to the storage length at construction, which is why every
// node must be appended before the builder is made.
ParallelBuilder::ParallelBuilder(NodeStorage storage, std::vector<uint8_t> levels,
                                 const HNSWParams& params, Metric metric, bool quantized,
                                 uint64_t rng_state)
    : storage_(std::move(storage)),
      tables_(std::move(levels), params.m),
      ready_(storage_.len()),
      needs_pruning_(storage_.len()),
      params_(params),
      metric_(metric),
      quantized_(quantized),
      rng_state_(rng_state) {}

// Rejects a batch before any node is created, so a failed build leaves nothing half-built.
Status ParallelBuilder::check_input(size_t dimensions, const HNSWParams& params, Metric metric,
                                    bool quantized, std::span<const std::span<const float>> vectors,
                                    size_t existing) {
  if (quantized && metric != Metric::L2) {
    return fail(graph_error::invalid_params("SQ8 quantization only supports L2 distance function"));
  }
  // Parameter and layout checks are those of an empty index.
  if (auto probe = HNSWIndex::create(dimensions, params, metric, quantized); !probe) {
    return fail(probe.error());
  }
  // Keeps existing plus new ids below the kNoEntry sentinel: with existing = kNoEntry - 10, a
  // batch of 10 fails and a batch of 9 passes, so the largest id is kNoEntry - 2.
  if (vectors.size() >= kNoEntry - existing) {
    return fail(graph_error::invalid_batch_size(vectors.size()));
  }
  // All lengths are checked before any value, so a wrong length anywhere is reported ahead of a
  // non-finite component.
  for (const auto& v : vectors) {
    if (v.size() != dimensions) return fail(graph_error::dimension_mismatch(dimensions, v.size()));
  }
  for (const auto& v : vectors) {
    if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) {
      return fail(graph_error::invalid_vector());
    }
  }
  return ok();
}

// Each vector gets the next id, a level drawn from rng_state, and a slot equal to its id;
// rng_state is advanced in place for the caller to keep.
void ParallelBuilder::append_nodes(NodeStorage& storage, std::vector<uint8_t>& levels,
                                   uint64_t& rng_state, const HNSWParams& params,
                                   std::span<const std::span<const float>> vectors) {
  for (const auto& vector : vectors) {
    const uint32_t id = storage.allocate_node();
    const uint8_t level = random_level(rng_state, params.ml, params.max_level);
    levels.push_back(level);
    // check_input already checked the lengths, and float storage does no training, so a failure
    // here aborts.
    VELLOX_CHECK(storage.set_vector(id, vector).has_value());
    storage.set_slot(id, id);
    storage.set_level(id, level);
  }
}

// The level draw starts from params.seed, so the same seed and input give the same levels.
Result<std::unique_ptr<ParallelBuilder>> ParallelBuilder::create(
    size_t dimensions, const HNSWParams& params, Metric metric, bool quantized,
    std::span<const std::span<const float>> vectors) {
  VELLOX_TRY(check_input(dimensions, params, metric, quantized, vectors, 0));
  // The build always searches float vectors; a quantized index is encoded
  // from them at the end.
  NodeStorage storage = NodeStorage::create(dimensions, params.m);
  storage.reserve(vectors.size());
  std::vector<uint8_t> levels;
  levels.reserve(vectors.size());
  uint64_t rng_state = params.seed;
  append_nodes(storage, levels, rng_state, params, vectors);
  return std::unique_ptr<ParallelBuilder>(new ParallelBuilder(
      std::move(storage), std::move(levels), params, metric, quantized, rng_state));
}

// Rebuilds base as float storage with the same ids and levels, then appends the new vectors,
// continuing base's random state.
Result<std::unique_ptr<ParallelBuilder>> ParallelBuilder::extend(
    const HNSWIndex& base, std::span<const std::span<const float>> vectors) {
  const NodeStorage& from = base.storage();
  const HNSWParams& params = base.params();
  const bool quantized = from.is_sq8();
  VELLOX_TRY(check_input(base.dimensions(), params, base.distance_function(), quantized, vectors,
                         base.len()));
  NodeStorage storage = NodeStorage::create(base.dimensions(), params.m);
  storage.reserve(base.len() + vectors.size());
  std::vector<uint8_t> levels;
  levels.reserve(base.len() + vectors.size());
  for (uint32_t node = 0; node < base.len(); ++node) {
    const uint32_t id = storage.allocate_node();
    if (quantized) {
      // A quantized base yields decoded vectors, so the extended build searches approximations of
      // the base's originals.
      auto decoded = from.get_dequantized(node);
      if (!decoded) return fail(graph_error::internal("a quantized node has no readable vector"));
      VELLOX_CHECK(storage.set_vector(id, *decoded).has_value());
    } else {
      VELLOX_CHECK(storage.set_vector(id, from.vector(node)).has_value());
    }
    levels.push_back(from.level(node));
    storage.set_slot(id, id);
    storage.set_level(id, levels.back());
  }
  uint64_t rng_state = base.rng_state();
  append_nodes(storage, levels, rng_state, params, vectors);
  std::unique_ptr<ParallelBuilder> builder(
      new ParallelBuilder(std::move(storage), std::move(levels), params, base.distance_function(),
                          quantized, rng_state));
  // Base nodes become ready with their links, so insertion starts at first_new_.
  builder->adopt_links(from, base.entry_point());
  // An untrained base leaves quantizer_ empty, and into_index may then train on all nodes.
  if (from.has_codes()) builder->quantizer_ = from.sq8_params();
  return builder;
}

// Copies each base node's lists per level, cut to the table capacity of that level. The base entry
// point is kept only if there is one.
void ParallelBuilder::adopt_links(const NodeStorage& base, std::optional<uint32_t> entry_point) {
  first_new_ = static_cast<uint32_t>(base.len());
  for (uint32_t node = 0; node < first_new_; ++node) {
    tbb::spin_mutex::scoped_lock hold(tables_.lock(node));
    for (size_t level = 0; level <= tables_.level_of(node); ++level) {
      const std::span<const uint32_t> links = base.neighbors_at_level(node, level);
      tables_.assign(node, level, links.first(std::min(links.size(), tables_.capacity(level))));
    }
    ready_.set(node);
  }
  if (entry_point) entry_point_.store(*entry_point, std::memory_order_release);
}

// Does nothing when there are no new nodes.
void ParallelBuilder::insert_all(tbb::task_arena* arena, const std::atomic<bool>* stop) {
  const size_t n = storage_.len();
  if (first_new_ >= n) return;
  // The flag is read relaxed and checked once per chunk: chunks already running finish, the rest
  // and the final pruning are skipped, and run_build then discards the graph.
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  // A graph that starts small gets a connected core first; one extended
  // from a larger graph has it already.
  const size_t sequential_end = std::max<size_t>(first_new_, std::min(n, kSequentialPrefix));
  // Dispatches once on the metric so each kernel type is fixed at compile time for the whole
  // build.
  with_metric(metric_, [&]<typename MetricKind>(MetricKind) {
    insert_range<MetricKind>(first_new_, sequential_end);
    run_parallel(arena, sequential_end, n, [&](size_t begin, size_t end) {
      if (!stopped()) insert_range<MetricKind>(begin, end);
    });
    if (!stopped()) prune_all_overflows<MetricKind>(arena);
  });
}

template <typename MetricKind>
void ParallelBuilder::insert_range(size_t begin, size_t end) {
  // The lease and visited bits are reused across every node of the range.
  QueryBuffersLease lease;
  VisitedBits visited;
  for (size_t i = begin; i < end; ++i) {
    const auto node = static_cast<uint32_t>(i);
    uint32_t none = kNoEntry;
    // The first node to find no entry point becomes it and has nothing to link to.
    if (!entry_point_.compare_exchange_strong(none, node, std::memory_order_acq_rel)) {
      insert_into_graph<MetricKind>(node, *lease, visited);
    }
    ready_.set(node);
    maybe_update_entry_point(node);
  }
}

// Descends greedily from the entry's level to the node's level. Then, for each level from the
// node's level down to 0, it searches with ef_construction, picks neighbours heuristically up to
// target(l), stores them and links back. That level's candidates seed the next level down.
template <typename MetricKind>
void ParallelBuilder::insert_into_graph(uint32_t node, QueryBuffers& buffers,
                                        VisitedBits& visited) {
  // Loaded once: an entry point raised by another thread mid-insert does not affect this node.
  const uint32_t entry = entry_point_.load(std::memory_order_acquire);
  const BuilderGraph graph(*this);
  const auto distance = graph.pair_distance<MetricKind>();
  const auto same_vector = graph.same_vector_fn();
  const auto distance_to =
      graph.query_distance<MetricKind>(graph.vector(node), std::sqrt(graph.norm_squared(node)));
  const size_t level = tables_.level_of(node);

  greedy_descent_with(graph, distance_to, entry, tables_.level_of(entry), level, buffers, visited);
  // Counts down from level to 0 inclusive; level 2 visits 2, 1, 0.
  for (size_t l = level + 1; l-- > 0;) {
    search_layer_with(graph, distance_to, buffers.entry_points, params_.ef_construction, l, buffers,
                      visited);
    // Copied out because the next level's search reuses results, while the entry points for it
    // come from these candidates.
    buffers.level_candidates.assign(buffers.results.begin(), buffers.results.end());
    select_neighbors_heuristic_into(std::span<const Candidate>(buffers.level_candidates),
                                    tables_.target(l), distance, same_vector, buffers.selected,
                                    buffers.selection);
    {
      tbb::spin_mutex::scoped_lock hold(tables_.lock(node));
      tables_.assign(node, l, buffers.selected);
    }
    for (const uint32_t neighbor : buffers.selected) {
      connect<MetricKind>(node, neighbor, l, buffers);
    }
    buffers.entry_points.clear();
    for (const Candidate& c : buffers.level_candidates) buffers.entry_points.push_back(c.node_id);
  }
}

// Adds node to neighbor's list at level; the neighbour's lock is held from the check to the final
// assign.
template <typename MetricKind>
void ParallelBuilder::connect(uint32_t node, uint32_t neighbor, size_t level,
                              QueryBuffers& buffers) {
  // A neighbour found above its own level is an entry point that drew a
  // lower level; it has no list there to link back from.
  if (!tables_.has_level(neighbor, level)) return;
  tbb::spin_mutex::scoped_lock hold(tables_.lock(neighbor));
  // A duplicate link is skipped.
  if (tables_.contains(neighbor, level, node)) return;
  if (tables_.try_append(neighbor, level, node)) {
    // Only the first overflow past target sets the flag; prune_all_overflows later checks all of
    // that node's levels.
    if (tables_.count(neighbor, level) > tables_.target(level) && !needs_pruning_.test(neighbor)) {
      needs_pruning_.set(neighbor);
    }
    return;
  }
  // No room left: prune now rather than keep ever more slack per node.
  tables_.copy(neighbor, level, buffers.reverse_list);
  buffers.reverse_list.push_back(node);
  const NodeVectors vectors(storage_);
  reselect_neighbors_into(neighbor, buffers.reverse_list, tables_.target(level),
                          vectors.pair_distance<MetricKind>(), vectors.same_vector_fn(),
                          buffers.reprune_pairs, buffers.reprune_selected,
                          buffers.reprune_selection);
  tables_.assign(neighbor, level, buffers.reprune_selected);
}

// Replaces the entry point only with a node of strictly higher level: an entry at level 2 gives
// way to a level-3 node but not to another level-2 node. A failed CAS reloads current and retries.
void ParallelBuilder::maybe_update_entry_point(uint32_t node) {
  const uint8_t level = tables_.level_of(node);
  uint32_t current = entry_point_.load(std::memory_order_acquire);
  while (current != node && tables_.level_of(current) < level) {
    if (entry_point_.compare_exchange_weak(current, node, std::memory_order_acq_rel)) return;
  }
}

// Runs after all inserts. It gathers the flagged nodes serially, then reselects each over-target
// level in parallel, one buffer lease per chunk.
template <typename MetricKind>
void ParallelBuilder::prune_all_overflows(tbb::task_arena* arena) {
  std::vector<uint32_t> overfull;
  for (uint32_t i = 0; i < storage_.len(); ++i) {
    if (needs_pruning_.test(i)) overfull.push_back(i);
  }
  run_parallel(arena, 0, overfull.size(), [&](size_t begin, size_t end) {
    QueryBuffersLease lease;
    QueryBuffers& buffers = *lease;
    const NodeVectors vectors(storage_);
    const auto distance = vectors.pair_distance<MetricKind>();
    const auto same_vector = vectors.same_vector_fn();
    for (size_t i = begin; i < end; ++i) {
      const uint32_t node = overfull[i];
      for (size_t l = 0; l <= tables_.level_of(node); ++l) {
        // Levels within target are left as they are.
        if (tables_.count(node, l) <= tables_.target(l)) continue;
        tables_.copy(node, l, buffers.reverse_list);
        reselect_neighbors_into(node, buffers.reverse_list, tables_.target(l), distance,
                                same_vector, buffers.reprune_pairs, buffers.reprune_selected,
                                buffers.reprune_selection);
        tbb::spin_mutex::scoped_lock hold(tables_.lock(node));
        tables_.assign(node, l, buffers.reprune_selected);
      }
    }
  });
}

// Moves storage_ into the index, so the builder's storage is spent afterwards.
Result<HNSWIndex> ParallelBuilder::into_index() {
  const size_t n = storage_.len();
  std::vector<uint32_t> list;
  const auto copy_links = [&](NodeStorage& target) {
    for (uint32_t i = 0; i < n; ++i) {
      tables_.copy(i, 0, list);
      target.set_neighbors(i, list);
      const uint8_t level = tables_.level_of(i);
      // Upper lists must exist before set_neighbors_at_level fills them.
      if (level > 0) target.allocate_upper_levels(i, level);
      for (size_t l = 1; l <= level; ++l) {
        tables_.copy(i, l, list);
        target.set_neighbors_at_level(i, l, list);
      }
    }
  };
  // kNoEntry here means no node was ever inserted, so the index gets no entry point.
  const uint32_t entry = entry_point_.load(std::memory_order_acquire);
  const std::optional<uint32_t> entry_point =
      entry == kNoEntry ? std::nullopt : std::optional<uint32_t>(entry);

  if (!quantized_) {
    copy_links(storage_);
    return HNSWIndex::from_parts(std::move(storage_), entry_point, params_, rng_state_, metric_);
  }
  NodeStorage encoded = NodeStorage::create_sq8(storage_.dimensions(), params_.m);
  encoded.reserve(n);
  // The quantizer learns its range from every vector, not from the first
  // few; a small graph waits for its freeze to train, as one filled by
  // single inserts does.
  std::optional<ScalarParams> quantizer = quantizer_;
  // With fewer than 256 nodes and no base quantizer, set_vector only buffers the floats, leaving
  // the storage untrained until its freeze.
  if (!quantizer && n >= NodeStorage::kTrainingVectors) {
    std::vector<std::span<const float>> vectors;
    vectors.reserve(n);
    for (uint32_t i = 0; i < n; ++i) vectors.push_back(storage_.vector(i));
    auto trained = ScalarParams::train_with_percentiles(vectors);
    if (!trained) return fail(graph_error::storage(trained.error().message()));
    quantizer = *trained;
  }
  if (quantizer) encoded.use_quantization(*quantizer);
  for (uint32_t i = 0; i < n; ++i) {
    encoded.allocate_node();
    // Fails only if set_vector's own training fails.
    if (auto stored = encoded.set_vector(i, storage_.vector(i)); !stored) {
      return fail(graph_error::storage(stored.error().message()));
    }
    encoded.set_slot(i, i);
    encoded.set_level(i, tables_.level_of(i));
  }
  copy_links(encoded);
  return HNSWIndex::from_parts(std::move(encoded), entry_point, params_, rng_state_, metric_);
}

// Counts the block plus the link tables and both bitsets.
size_t ParallelBuilder::memory_usage() const {
  return storage_.memory_usage() + tables_.memory_usage() + ready_.memory_usage() +
         needs_pruning_.memory_usage();
}

namespace {

// Passes a creation error through. A stop seen after insert_all, even one set after it returned,
// fails the build instead of yielding a partial graph.
Result<HNSWIndex> run_build(Result<std::unique_ptr<ParallelBuilder>> builder,
                            tbb::task_arena* arena, const std::atomic<bool>* stop) {
  if (!builder) return fail(builder.error());
  (*builder)->insert_all(arena, stop);
  if (stop != nullptr && stop->load(std::memory_order_acquire)) {
    return fail(graph_error::internal("the build was stopped"));
  }
  return (*builder)->into_index();
}

}  // namespace

// Builds a new graph from the vectors alone.
Result<HNSWIndex> HNSWIndex::build_parallel(size_t dimensions, const HNSWParams& params,
                                            Metric metric, bool quantized,
                                            std::span<const std::span<const float>> vectors,
                                            tbb::task_arena* arena, const std::atomic<bool>* stop) {
  return run_build(ParallelBuilder::create(dimensions, params, metric, quantized, vectors), arena,
                   stop);
}

// Builds a new graph holding base's nodes and links plus the new vectors; base itself is only
// read.
Result<HNSWIndex> HNSWIndex::build_extending(const HNSWIndex& base,
                                             std::span<const std::span<const float>> vectors,
                                             tbb::task_arena* arena,
                                             const std::atomic<bool>* stop) {
  return run_build(ParallelBuilder::extend(base, vectors), arena, stop);
}

}  // namespace vellox::hnsw
