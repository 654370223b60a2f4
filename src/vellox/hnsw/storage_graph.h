// The read view of a NodeStorage that the layer search walks. The search loop
// is written against a small set of calls (neighbours, prefetch, traversable,
// size) so the parallel builder can run the same loop over its concurrent
// neighbour tables; distances come from a separate functor (NodeVectors for
// float vectors, Sq8Codes for codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vellox/common/check.h"
#include "vellox/common/prefetch.h"
#include "vellox/hnsw/node_storage.h"

namespace vellox::hnsw {

class StorageGraph {
 public:
  // `scoring_reads_norms`: whether the distance scored over this view reads
  // the nodes' norms (cosine and quantized distances do; L2 and inner
  // product on floats do not), so prefetch fetches them only then.
  StorageGraph(const NodeStorage& storage, bool scoring_reads_norms)
      : storage_(storage),
        block_(storage.as_bytes().data()),
        node_size_(storage.node_size()),
        len_(storage.len()),
        vector_offset_(storage.layout().vector_offset),
        norms_(scoring_reads_norms ? storage.norms().data() : nullptr),
        sums_(storage.has_codes() ? storage.sq8_sums().data() : nullptr),
        // Untrained quantized storage scores the floats of its training
        // buffer, not the (zero) vector areas of the records.
        vectors_in_records_(!storage.is_sq8() || storage.has_codes()),
        // Records are whole cache lines long, so every vector starts at the
        // same offset into its first line.
        prefetch_bytes_(storage.has_codes()
                            ? storage.layout().vector_bytes()
                            : head_bytes(reinterpret_cast<uintptr_t>(block_) + vector_offset_,
                                         storage.layout().vector_bytes())) {}

  size_t size() const { return len_; }

  // What scoring the node reads: its vector (the neighbour list at the start
  // of the record is read only if the node is expanded later), and its norm
  // and code sum where the distance reads them. Of a float vector only the
  // head is asked for, the hardware streaming the rest (as in prefetch_head); a
  // code vector, one byte per dimension, is a few lines that end before the
  // streamer would pay off, so it is asked for whole (real 384-d sentence
  // embeddings, SQ8 store through Python, interleaved rounds: about 12 %
  // more queries/s than its first four lines).
  void prefetch(uint32_t id) const {
    const std::byte* record = block_ + static_cast<size_t>(id) * node_size_;
    if (vectors_in_records_) prefetch_range(record + vector_offset_, prefetch_bytes_);
    if (norms_ != nullptr) __builtin_prefetch(norms_ + id);
    if (sums_ != nullptr) __builtin_prefetch(sums_ + id);
  }
  // The level-0 list at the start of the record, about to be walked.
  void prefetch_neighbors(uint32_t id) const {
    prefetch_range(block_ + static_cast<size_t>(id) * node_size_, vector_offset_);
  }
  static constexpr bool is_traversable(uint32_t) { return true; }

  template <typename F>
  void for_each_neighbor(uint32_t id, size_t level, F&& f) const {
    for (const uint32_t neighbor : storage_.neighbors_at_level(id, level)) {
      // Records may come from a mapped file; an id past the end would read
      // outside the block.
      VELLOX_CHECK(neighbor < len_);
      f(neighbor);
    }
  }

 private:
  const NodeStorage& storage_;
  const std::byte* block_;
  size_t node_size_;
  size_t len_;
  size_t vector_offset_;
  const float* norms_;
  const int32_t* sums_;
  bool vectors_in_records_;
  size_t prefetch_bytes_;  // of each scored vector, from its start
};

}  // namespace vellox::hnsw
