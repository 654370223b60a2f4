/*
 * Stores graph nodes as fixed-size records laid out by compute_node_layout, either in an owned
 * block that grows by doubling or in a read-only mapped segment. Side arrays indexed by node id
 * hold squared norms and, for SQ8, code sums. SQ8 storage buffers float vectors in node order
 * until enough have arrived to train the quantizer, then encodes them all and encodes later
 * vectors directly. Upper-level lists live in a map outside the records. permuted builds a
 * renumbered owned copy in which the records, neighbour ids, side arrays and upper lists follow a
 * new order.
 */
#include "vellox/hnsw/node_storage.h"

#include <algorithm>
#include <new>

#include <sys/mman.h>

#include "vellox/distance/kernels.h"

namespace vellox::hnsw {
namespace {

// The first allocate_node allocates this many records; after that capacity doubles, giving 64,
// 128, 256 and so on.
constexpr size_t kInitialCapacity = 64;

// A search reads records scattered over the whole block, so with 4 KiB pages
// nearly every record it scores costs a TLB miss as well as its cache misses.
// Blocks of a huge page or more are therefore aligned to one and backed by
// huge pages where the kernel offers them on request. (Segment files mapped
// from the page cache may get large pages without asking.)
constexpr size_t kHugePage = size_t{2} << 20;

// Uninitialised bytes aligned for node records; freed with std::free.
std::byte* allocate_block(size_t bytes) {
  // A 3 MiB block is aligned to 2 MiB, and the huge-page advice covers only its first whole 2 MiB;
  // blocks under 2 MiB get cache-line alignment only.
  const size_t alignment = bytes >= kHugePage ? kHugePage : kNodeAlignment;
  void* block = nullptr;
  if (::posix_memalign(&block, alignment, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: without it the block simply keeps small pages.
  if (alignment == kHugePage) (void)::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return static_cast<std::byte*>(block);
}

// Record fields sit at byte offsets that need not suit T's alignment (an odd quantized dimension
// moves the slot word), so they are copied rather than dereferenced.
template <typename T>
T load_field(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <typename T>
void store_field(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

}  // namespace

// Starts empty, with zero length and capacity; no block exists until grow_to runs.
NodeStorage::NodeStorage(const NodeLayout& layout, bool sq8) : layout_(layout), sq8_(sq8) {}

NodeStorage NodeStorage::create(size_t dimensions, size_t m) {
  const auto layout = compute_node_layout(dimensions, m, false);
  VELLOX_CHECK(layout.has_value());
  return NodeStorage(*layout, false);
}

NodeStorage NodeStorage::create_sq8(size_t dimensions, size_t m) {
  const auto layout = compute_node_layout(dimensions, m, true);
  VELLOX_CHECK(layout.has_value());
  return NodeStorage(*layout, true);
}

// Checks that the mapping holds len records, that the stored offsets agree with those recomputed
// from dimensions and M, that the block is 4-byte aligned for in-place u32 reads, and that any
// given norms cover every node; each failure is a Corruption error.
Result<NodeStorage> NodeStorage::from_mapped(std::span<const std::byte> block, size_t len,
                                             const NodeLayout& layout,
                                             std::shared_ptr<const void> keep_alive,
                                             std::optional<std::vector<float>> norms) {
  size_t needed = 0;
  // The product is checked for overflow before it is compared: len = 10 with node_size = 704 needs
  // 7040 bytes.
  if (__builtin_mul_overflow(len, layout.node_size, &needed) || needed > block.size()) {
    return make_error(ErrorKind::Corruption,
                      "Invalid segment: len={} * node_size={} exceeds mmap.len()={}", len,
                      layout.node_size, block.size());
  }
  const auto expected = compute_node_layout(layout.dimensions, layout.m, layout.quantized);
  if (!expected || expected->node_size != layout.node_size ||
      expected->vector_offset != layout.vector_offset ||
      expected->metadata_offset != layout.metadata_offset) {
    return make_error(ErrorKind::Corruption,
                      "Invalid segment: node layout does not match dimensions {} and M {}",
                      layout.dimensions, layout.m);
  }
  if (reinterpret_cast<uintptr_t>(block.data()) % alignof(uint32_t) != 0) {
    return make_error(ErrorKind::Corruption, "Invalid segment: node block is not 4-byte aligned");
  }
  if (norms && norms->size() != len) {
    return make_error(ErrorKind::Corruption, "Invalid segment: {} norms for {} nodes",
                      norms->size(), len);
  }
  NodeStorage storage(*expected, expected->quantized);
  storage.mapped_ = true;
  storage.keep_alive_ = std::move(keep_alive);
  storage.block_ = block.data();
  storage.mapped_bytes_ = block.size();
  // Capacity counts every whole record in the mapping, which may exceed len; the zero test avoids
  // dividing by zero.
  storage.capacity_ = layout.node_size == 0 ? 0 : block.size() / layout.node_size;
  storage.len_ = len;
  if (norms) {
    storage.norms_ = std::move(*norms);
    return storage;
  }
  // Codes are decoded with parameters the loader installs afterwards
  // (restore_quantization, which computes their norms when none were given).
  if (storage.sq8_) return storage;
  // Float records carry their vectors, so norms are recomputed from the mapped data with the same
  // kernel set_vector uses.
  storage.norms_.resize(len);
  for (uint32_t id = 0; id < len; ++id) {
    const auto v = storage.vector(id);
    storage.norms_[id] = norm_squared(v.data(), v.size());
  }
  return storage;
}

void NodeStorage::check_writable() const {
  VELLOX_CHECK(!mapped_, "Cannot mutate mmap-backed storage");
}

std::byte* NodeStorage::mutable_record(uint32_t id) {
  check_writable();
  check_id(id);
  return owned_.get() + static_cast<size_t>(id) * layout_.node_size;
}

// Replaces the block with a larger one: existing records are copied and the rest are zeroed, so
// each new record starts with an empty list, level 0 and slot 0.
void NodeStorage::grow_to(size_t new_capacity) {
  VELLOX_CHECK(!mapped_, "Cannot grow mmap-backed storage");
  size_t bytes = 0;
  // Caps the size at PTRDIFF_MAX minus the 63 bytes that alignment rounding may add.
  VELLOX_CHECK(!__builtin_mul_overflow(new_capacity, layout_.node_size, &bytes) &&
                   bytes <= static_cast<size_t>(PTRDIFF_MAX) - (kNodeAlignment - 1),
               "Node storage layout overflow");
  std::byte* fresh = allocate_block(bytes);
  const size_t used = len_ * layout_.node_size;
  if (used > 0) std::memcpy(fresh, owned_.get(), used);
  std::memset(fresh + used, 0, bytes - used);
  owned_.reset(fresh, [](std::byte* p) { std::free(p); });
  block_ = fresh;
  capacity_ = new_capacity;
}

// order[new id] = old id, and every old id must appear exactly once; for example, order {2, 0, 1}
// gives renamed[2] = 0, renamed[0] = 1 and renamed[1] = 2.
NodeStorage NodeStorage::permuted(std::span<const uint32_t> order) const {
  VELLOX_CHECK(order.size() == len_);
  std::vector<uint32_t> renamed(len_, UINT32_MAX);  // renamed[old id] = new id
  for (uint32_t i = 0; i < len_; ++i) {
    VELLOX_CHECK(order[i] < len_ && renamed[order[i]] == UINT32_MAX);
    renamed[order[i]] = i;
  }
  const auto rename = [&](uint32_t id) {
    VELLOX_CHECK(id < len_);
    return renamed[id];
  };

  NodeStorage copy(layout_, sq8_);
  // A mapped source has no spare owned room, so its copy gets exactly len_ records; an owned
  // source keeps its capacity.
  const size_t capacity = mapped_ ? len_ : capacity_;
  if (capacity > 0) copy.grow_to(capacity);
  copy.len_ = len_;
  const size_t node_size = layout_.node_size;
  for (uint32_t i = 0; i < len_; ++i) {
    std::byte* at = copy.owned_.get() + static_cast<size_t>(i) * node_size;
    std::memcpy(at, record(order[i]), node_size);
    // Entries past the count are not part of the list: they are zeroed
    // rather than carried over with ids of the old numbering.
    const size_t count = neighbors(order[i]).size();
    // Rewrites the copied level-0 ids in place into the new numbering.
    auto* ids = reinterpret_cast<uint32_t*>(at + kNeighborsOffset);
    for (size_t k = 0; k < count; ++k) ids[k] = rename(ids[k]);
    std::memset(ids + count, 0, (layout_.max_neighbors - count) * sizeof(uint32_t));
  }

  // A side array shorter than len_ (for example, code sums of float storage) is copied unchanged;
  // entries past len_ keep their positions.
  const auto permute = [&]<typename T>(const std::vector<T>& values, std::vector<T>& out) {
    if (values.size() < len_) {
      out = values;
      return;
    }
    out.resize(values.size());
    for (uint32_t i = 0; i < len_; ++i) out[i] = values[order[i]];
    std::copy(values.begin() + static_cast<ptrdiff_t>(len_), values.end(),
              out.begin() + static_cast<ptrdiff_t>(len_));
  };
  permute(norms_, copy.norms_);
  permute(sq8_sums_, copy.sq8_sums_);
  const size_t d = layout_.dimensions;
  // Buffered training vectors are rows of d floats in node order, so the rows are reordered like
  // the records.
  if (!training_buffer_.empty()) {
    VELLOX_CHECK(training_buffer_.size() == len_ * d);
    copy.training_buffer_.resize(training_buffer_.size());
    for (uint32_t i = 0; i < len_; ++i) {
      std::copy_n(training_buffer_.data() + static_cast<size_t>(order[i]) * d, d,
                  copy.training_buffer_.data() + static_cast<size_t>(i) * d);
    }
  }

  // Both the map key and every id inside the lists take the new numbering.
  copy.upper_.reserve(upper_.size());
  for (const auto& [id, lists] : upper_) {
    UpperLists& renamed_lists = copy.upper_[rename(id)];
    renamed_lists.resize(lists.size());
    for (size_t level = 0; level < lists.size(); ++level) {
      renamed_lists[level].reserve(lists[level].size());
      for (const uint32_t neighbor : lists[level]) renamed_lists[level].push_back(rename(neighbor));
    }
  }

  copy.sq8_params_ = sq8_params_;
  copy.sq8_trained_ = sq8_trained_;
  copy.max_level_ = max_level_;
  return copy;
}

uint32_t NodeStorage::allocate_node() {
  // Doubling amortises growth; the check keeps every id below UINT32_MAX.
  if (len_ == capacity_) grow_to(capacity_ == 0 ? kInitialCapacity : capacity_ * 2);
  VELLOX_CHECK(len_ < UINT32_MAX);
  return static_cast<uint32_t>(len_++);
}

void NodeStorage::reserve(size_t count) {
  if (count > capacity_) grow_to(count);
}

// Float storage writes the vector and its norm into the record. Trained SQ8 storage encodes the
// vector straight away. Untrained SQ8 storage buffers it and may trigger training.
Result<void> NodeStorage::set_vector(uint32_t id, std::span<const float> vector) {
  check_writable();
  check_id(id);
  if (vector.size() != layout_.dimensions)
    return make_error(ErrorKind::Dimension, "Vector dimension mismatch");
  // Norms grow on demand, so ids written out of order still get a slot.
  if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  std::byte* vector_area = mutable_record(id) + layout_.vector_offset;
  if (!sq8_) {
    // The norm comes from the same kernel the cosine distance uses, so a
    // distance computed from stored norms equals one computed from scratch.
    norms_[id] = norm_squared(vector.data(), vector.size());
    std::memcpy(vector_area, vector.data(), vector.size_bytes());
    return ok();
  }
  if (sq8_trained_) {
    if (!sq8_params_)
      return make_error(ErrorKind::Internal, "SQ8 params missing despite trained flag");
    std::vector<float> scratch(layout_.dimensions);
    encode(id, vector, scratch);
    return ok();
  }
  // Codes need trained quantization parameters; until then the vectors wait
  // in node order and the record's vector area stays zero.
  VELLOX_CHECK(training_buffer_.size() == static_cast<size_t>(id) * layout_.dimensions);
  norms_[id] = norm_squared(vector.data(), vector.size());
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.end());
  // Codes take one byte per dimension, so the memset clears exactly the code area.
  std::memset(vector_area, 0, layout_.dimensions);
  // Training starts once the number of buffered vectors reaches kTrainingVectors; with zero
  // dimensions it never does.
  if (layout_.dimensions == 0 || training_buffer_.size() / layout_.dimensions < kTrainingVectors) {
    return ok();
  }
  return train_quantization();
}

// Installs given parameters in place of training; this is allowed only while the storage is empty.
void NodeStorage::use_quantization(const ScalarParams& params) {
  check_writable();
  VELLOX_CHECK(sq8_ && !sq8_trained_ && len_ == 0);
  sq8_params_ = params;
  sq8_trained_ = true;
}

// Trains on every buffered vector, encodes each one into its record, and then releases the buffer.
Result<void> NodeStorage::train_quantization() {
  check_writable();
  VELLOX_CHECK(sq8_ && !sq8_trained_);
  const size_t d = layout_.dimensions;
  const size_t buffered = d == 0 ? 0 : training_buffer_.size() / d;
  std::vector<std::span<const float>> vectors;
  vectors.reserve(buffered);
  for (size_t i = 0; i < buffered; ++i) vectors.emplace_back(training_buffer_.data() + i * d, d);
  VELLOX_ASSIGN_OR_RETURN(const ScalarParams params, ScalarParams::train_with_percentiles(vectors));

  sq8_params_ = params;
  sq8_trained_ = true;
  std::vector<float> scratch(d);
  // Encoding replaces the float norms stored by set_vector with norms of the dequantized codes.
  for (size_t i = 0; i < buffered; ++i) encode(static_cast<uint32_t>(i), vectors[i], scratch);
  // The swap frees the buffer's capacity, which clear alone would keep.
  std::vector<float>().swap(training_buffer_);
  return ok();
}

// The code sum and the norm are both taken from the stored codes, so quantized distances use
// values consistent with what the record holds.
void NodeStorage::encode(uint32_t id, std::span<const float> vector, std::span<float> scratch) {
  const size_t d = layout_.dimensions;
  auto* codes = reinterpret_cast<uint8_t*>(mutable_record(id) + layout_.vector_offset);
  sq8_params_->quantize_into(vector, {codes, d});
  if (sq8_sums_.size() <= id) sq8_sums_.resize(static_cast<size_t>(id) + 1, 0);
  if (norms_.size() <= id) norms_.resize(static_cast<size_t>(id) + 1, 0.0f);
  sq8_sums_[id] = code_sum({codes, d});
  norms_[id] = dequantized_norm(id, scratch);
}

float NodeStorage::dequantized_norm(uint32_t id, std::span<float> scratch) const {
  sq8_params_->dequantize_into(quantized_vector(id), scratch);
  return norm_squared(scratch.data(), scratch.size());
}

std::span<const float> NodeStorage::vector(uint32_t id) const {
  VELLOX_CHECK(!sq8_, "get_vector_ref not supported for SQ8, use get_dequantized()");
  const std::byte* at = record(id) + layout_.vector_offset;
  return {reinterpret_cast<const float*>(at), layout_.dimensions};
}

// The vector comes from the record for float storage, from decoding once trained, and from the
// training buffer before that; an id not yet buffered gives nothing.
std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t id) const {
  check_id(id);
  const size_t d = layout_.dimensions;
  if (!sq8_) {
    const auto v = vector(id);
    return std::vector<float>(v.begin(), v.end());
  }
  if (sq8_trained_) {
    if (!sq8_params_) return std::nullopt;
    return sq8_params_->dequantize(quantized_vector(id));
  }
  if (training_buffer_.size() < (static_cast<size_t>(id) + 1) * d) return std::nullopt;
  const float* at = training_buffer_.data() + static_cast<size_t>(id) * d;
  return std::vector<float>(at, at + d);
}

std::span<const uint8_t> NodeStorage::quantized_vector(uint32_t id) const {
  VELLOX_CHECK(sq8_, "quantized_vector() only available in SQ8 mode");
  const std::byte* at = record(id) + layout_.vector_offset;
  return {reinterpret_cast<const uint8_t*>(at), layout_.dimensions};
}

const std::byte* NodeStorage::float_vector_base() const {
  VELLOX_CHECK(has_float_vectors());
  if (!sq8_) return block_ + layout_.vector_offset;
  return reinterpret_cast<const std::byte*>(training_buffer_.data());
}

// Float vectors sit inside records, one node_size apart; buffered SQ8 vectors are packed d floats
// apart.
size_t NodeStorage::float_vector_stride() const {
  return sq8_ ? layout_.dimensions * sizeof(float) : layout_.node_size;
}

void NodeStorage::set_norms(std::vector<float> norms) {
  VELLOX_CHECK(norms.size() >= len_);
  norms_ = std::move(norms);
}

// Recomputes norms from the codes only when quantization is trained and fewer than len_ norms were
// supplied.
void NodeStorage::restore_quantization(bool trained, std::optional<ScalarParams> params,
                                       std::vector<int32_t> sums) {
  VELLOX_CHECK(!trained || (sq8_ && params.has_value() && sums.size() >= len_));
  sq8_trained_ = trained;
  sq8_params_ = params;
  sq8_sums_ = std::move(sums);
  if (!trained || norms_.size() >= len_) return;
  norms_.resize(len_, 0.0f);
  std::vector<float> scratch(layout_.dimensions);
  for (uint32_t id = 0; id < len_; ++id) norms_[id] = dequantized_norm(id, scratch);
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

// Only the count and the first ids.size() slots are written; older ids past the new count remain
// but lie outside the list.
void NodeStorage::set_neighbors(uint32_t id, std::span<const uint32_t> ids) {
  std::byte* at = mutable_record(id);
  VELLOX_CHECK(ids.size() <= layout_.max_neighbors, "Too many neighbors: {} > {}", ids.size(),
               layout_.max_neighbors);
  store_field<uint16_t>(at + kCountOffset, static_cast<uint16_t>(ids.size()));
  if (!ids.empty()) std::memcpy(at + kNeighborsOffset, ids.data(), ids.size_bytes());
}

// Upper levels count from 1 and are stored at index level - 1, so level 2 needs at least two
// lists; a node with no entry yields an empty list.
std::span<const uint32_t> NodeStorage::upper_neighbors(uint32_t id, size_t level) const {
  check_id(id);
  const auto it = upper_.find(id);
  if (it == upper_.end() || it->second.size() < level) return {};
  return it->second[level - 1];
}

void NodeStorage::set_neighbors_at_level(uint32_t id, size_t level, std::span<const uint32_t> ids) {
  if (level == 0) {
    set_neighbors(id, ids);
    return;
  }
  allocate_upper_levels(id, level);
  upper_[id][level - 1].assign(ids.begin(), ids.end());
}

// Only grows the node's list vector, so earlier levels keep their contents.
void NodeStorage::allocate_upper_levels(uint32_t id, size_t level) {
  check_writable();
  check_id(id);
  auto& lists = upper_[id];
  if (lists.size() < level) lists.resize(level);
}

uint8_t NodeStorage::level(uint32_t id) const {
  return load_field<uint8_t>(record(id) + layout_.level_offset());
}

void NodeStorage::set_level(uint32_t id, uint8_t level) {
  store_field<uint8_t>(mutable_record(id) + layout_.level_offset(), level);
}

uint32_t NodeStorage::slot(uint32_t id) const {
  return load_field<uint32_t>(record(id) + layout_.slot_offset());
}

void NodeStorage::set_slot(uint32_t id, uint32_t slot) {
  store_field<uint32_t>(mutable_record(id) + layout_.slot_offset(), slot);
}

size_t NodeStorage::memory_usage() const {
  size_t bytes = mapped_ ? mapped_bytes_ : layout_.node_size * capacity_;
  // Each side array entry takes four bytes: floats for norms and the buffer, and int32 values for
  // code sums.
  bytes += 4 * (norms_.size() + sq8_sums_.size() + training_buffer_.size());
  for (const auto& [id, lists] : upper_) {
    // Each upper list is counted as 24 bytes of vector bookkeeping plus four bytes per id.
    for (const auto& list : lists) bytes += 24 + 4 * list.size();
  }
  return bytes;
}

}  // namespace vellox::hnsw
