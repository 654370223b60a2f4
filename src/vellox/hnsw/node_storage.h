// NodeStorage holds everything a graph knows about its nodes: one fixed-size,
// 64-byte aligned record per node (level-0 neighbours, vector, slot, level;
// see node_layout.h) in one contiguous block, a squared norm per node, and
// the upper-level neighbour lists in a hash map, since only about one node
// in sixteen has any.
//
// Quantized storage keeps one-byte codes (scalar_params.h) in the records,
// with the squared norm of each dequantized vector and the sum of its codes
// beside them. Until the quantization is trained -- at the 256th vector, or
// when the segment is frozen -- the vectors wait as floats in a training
// buffer and the records' vector areas stay zero.
//
// The block is either owned (growable, writable, zero-filled) or a read-only
// view of bytes someone else keeps alive, normally a memory-mapped segment
// file. Writing to a read-only block is a bug and aborts. Either way the
// block is reference counted (block_owner()): whoever reads node vectors in
// place can keep them valid past a regrowth of the block or the end of the
// storage.
//
// Thread safety: no internal locking. One thread writes; any number of
// threads may read once writing has stopped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vellox/common/check.h"
#include "vellox/common/result.h"
#include "vellox/hnsw/node_layout.h"
#include "vellox/hnsw/scalar_params.h"

namespace vellox::hnsw {

class NodeStorage {
 public:
  using UpperLists = std::vector<std::vector<uint32_t>>;  // entry k holds level k + 1
  using UpperMap = absl::flat_hash_map<uint32_t, UpperLists>;

  // Float storage for d dimensions and parameter M.
  // REQUIRES: compute_node_layout(dimensions, m, false) succeeds.
  static NodeStorage create(size_t dimensions, size_t m);
  // Quantized storage: one-byte codes per component once trained. Until then
  // the vectors wait, in node order, in the training buffer.
  static NodeStorage create_sq8(size_t dimensions, size_t m);
  // A read-only view of `len` records laid out as `layout` (quantized
  // storage when layout.quantized), at the start of `block`. `keep_alive`
  // owns the bytes (a mapping) and is held as long as the storage lives.
  // `norms`, when given, must hold one per record; otherwise they are
  // recomputed from float records (quantized storage gets them from its
  // loader through set_norms).
  static Result<NodeStorage> from_mapped(std::span<const std::byte> block, size_t len,
                                         const NodeLayout& layout,
                                         std::shared_ptr<const void> keep_alive,
                                         std::optional<std::vector<float>> norms = std::nullopt);

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;

  // A copy whose node i is this storage's node order[i]: records, norms,
  // code sums, buffered vectors and upper-level lists move with their nodes,
  // and every neighbour id is renamed to match. The copy owns its block (of
  // this one's capacity; a copy of a mapped block holds just its records).
  // REQUIRES: order is a permutation of the node ids.
  NodeStorage permuted(std::span<const uint32_t> order) const;

  // Returns the next node id, growing an owned block (doubling, from 64).
  uint32_t allocate_node();
  // Grows an owned block so that `count` records fit without regrowth.
  void reserve(size_t count);

  // Quantized storage trains when its buffer holds this many vectors.
  static constexpr size_t kTrainingVectors = 256;

  // Stores the vector and its squared norm; returns a short message on a
  // wrong length (the record is then left as it was) or a failed training.
  Result<void> set_vector(uint32_t id, std::span<const float> vector);
  // Trains quantization on the buffered vectors and encodes them into their
  // records; releases the buffer. On failure returns the message and
  // changes nothing. REQUIRES: quantized, untrained storage.
  Result<void> train_quantization();
  // Starts encoding with `params`: every vector stored from now on gets its
  // codes at once. REQUIRES: quantized, untrained, empty storage.
  void use_quantization(const ScalarParams& params);
  // Borrowed floats of a float-storage node.
  std::span<const float> vector(uint32_t id) const;
  // The vector as floats, when available (always for float storage; from the
  // training buffer for untrained quantized storage; decoded from the codes
  // once trained).
  std::optional<std::vector<float>> get_dequantized(uint32_t id) const;
  // Borrowed codes of a quantized node.
  std::span<const uint8_t> quantized_vector(uint32_t id) const;
  // Whether every node's vector can be read as floats in place (float storage,
  // or quantized storage that still buffers its vectors).
  bool has_float_vectors() const { return !sq8_ || !sq8_trained_; }
  // Whether the records hold codes: quantized, trained storage.
  bool has_codes() const { return sq8_ && sq8_trained_; }

  // The query prepared for quantized distances, when the storage is trained.
  std::optional<QueryPrep> prepare_query(std::span<const float> query) const;

  // Squared norm of the node's vector, computed by norm_squared.
  float norm_squared_of(uint32_t id) const {
    check_id(id);
    return norms_[id];
  }
  std::span<const float> norms() const { return norms_; }
  void set_norms(std::vector<float> norms);

  // Level-0 neighbours: the first min(count, max_neighbors) ids.
  std::span<const uint32_t> neighbors(uint32_t id) const {
    const std::byte* at = record(id);
    uint16_t count = 0;
    std::memcpy(&count, at + kCountOffset, sizeof(count));
    // A damaged count can claim more than the record holds; never read past it.
    return {reinterpret_cast<const uint32_t*>(at + kNeighborsOffset),
            std::min<size_t>(count, layout_.max_neighbors)};
  }
  void set_neighbors(uint32_t id, std::span<const uint32_t> ids);
  // Level 0 from the record; above, from the map (empty when absent).
  std::span<const uint32_t> neighbors_at_level(uint32_t id, size_t level) const {
    return level == 0 ? neighbors(id) : upper_neighbors(id, level);
  }
  void set_neighbors_at_level(uint32_t id, size_t level, std::span<const uint32_t> ids);
  // Makes sure the node has at least `level` upper lists; keeps existing ones.
  void allocate_upper_levels(uint32_t id, size_t level);

  uint8_t level(uint32_t id) const;
  void set_level(uint32_t id, uint8_t level);
  uint32_t slot(uint32_t id) const;
  void set_slot(uint32_t id, uint32_t slot);

  void prefetch(uint32_t id) const {
    __builtin_prefetch(block_ + static_cast<size_t>(id) * layout_.node_size);
  }

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return capacity_; }
  size_t dimensions() const { return layout_.dimensions; }
  size_t node_size() const { return layout_.node_size; }
  size_t max_neighbors() const { return layout_.max_neighbors; }
  size_t max_neighbors_upper() const { return layout_.m; }
  uint8_t max_level() const { return max_level_; }
  void set_max_level(uint8_t max_level) { max_level_ = max_level; }
  bool is_sq8() const { return sq8_; }
  bool is_sq8_trained() const { return sq8_trained_; }
  bool is_mapped() const { return mapped_; }
  const NodeLayout& layout() const { return layout_; }
  const UpperMap& upper_neighbors() const { return upper_; }
  std::span<const float> training_buffer() const { return training_buffer_; }
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  std::span<const int32_t> sq8_sums() const { return sq8_sums_; }
  // Installs the quantization state a loader read beside the node block.
  // Trained storage gets the norms of its dequantized vectors recomputed
  // from the codes. REQUIRES: params present when trained, one sum per node.
  void restore_quantization(bool trained, std::optional<ScalarParams> params,
                            std::vector<int32_t> sums);
  // Installs the upper-level lists a loader read beside a mapped block.
  void restore_upper_neighbors(UpperMap upper) { upper_ = std::move(upper); }

  // Shares ownership of the current block: whoever reads node vectors in
  // place holds it, since growing an owned block moves the records to a
  // new one and dropping the storage would free them.
  std::shared_ptr<const void> block_owner() const {
    return mapped_ ? keep_alive_ : std::shared_ptr<const void>(owned_);
  }

  // The first len * node_size bytes of the block, as segment files store them.
  std::span<const std::byte> as_bytes() const { return {block_, len_ * layout_.node_size}; }
  size_t memory_usage() const;

  // Raw record access for the search loop; the id is checked.
  const std::byte* record(uint32_t id) const {
    check_id(id);
    return block_ + static_cast<size_t>(id) * layout_.node_size;
  }
  // Start and stride of the float vectors, for search loops that read many.
  // REQUIRES: has_float_vectors().
  const std::byte* float_vector_base() const;
  size_t float_vector_stride() const;

 private:
  NodeStorage(const NodeLayout& layout, bool sq8);

  void check_id(uint32_t id) const {
    VELLOX_CHECK(id < len_, "Node ID {} out of bounds (len={})", id, len_);
  }
  // The list of an upper level (level >= 1).
  std::span<const uint32_t> upper_neighbors(uint32_t id, size_t level) const;
  void check_writable() const;
  std::byte* mutable_record(uint32_t id);
  void grow_to(size_t new_capacity);
  // Writes the codes of `vector` into node id's record, with its sum and the
  // norm of its dequantized vector. `scratch` holds d floats.
  void encode(uint32_t id, std::span<const float> vector, std::span<float> scratch);
  float dequantized_norm(uint32_t id, std::span<float> scratch) const;

  NodeLayout layout_;
  std::shared_ptr<std::byte> owned_;  // null for a mapped block
  std::shared_ptr<const void> keep_alive_;
  const std::byte* block_ = nullptr;  // written only through owned_
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;
  size_t len_ = 0;
  std::vector<float> norms_;
  std::vector<int32_t> sq8_sums_;
  std::optional<ScalarParams> sq8_params_;
  std::vector<float> training_buffer_;
  UpperMap upper_;
  uint8_t max_level_ = 8;
  bool sq8_ = false;
  bool sq8_trained_ = false;
  bool mapped_ = false;
};

}  // namespace vellox::hnsw
