// The table of records. Slots are handed out in insertion order and never
// reused: replacing or deleting a record tombstones its slot, and the body
// stays in place until compaction renumbers the table.
//
// Each slot reads its vector through a pointer: either to the table's own
// copy (vector_pool.h; copies written one after another lie one after
// another, so exact scans stream memory) or to the same floats where a graph
// keeps them beside its links. Sharing keeps one full-precision copy of each
// graphed vector in memory; the table holds the owners of the shared blocks,
// so a shared pointer stays valid until the table lets it go. Ids and
// metadata live beside the pointers.
//
// Not thread-safe: the owner serializes writers against all other access.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "vellox/common/aligned_allocator.h"
#include "vellox/common/bitmap.h"
#include "vellox/common/json.h"
#include "vellox/common/prefetch.h"
#include "vellox/common/result.h"
#include "vellox/store/types.h"
#include "vellox/store/vector_pool.h"

namespace vellox {

// Id and metadata of a filled slot; its vector is read through the table.
class RecordEntry {
 public:
  RecordEntry(std::string id, std::optional<Json> metadata)
      : id(std::move(id)), metadata_(compact(std::move(metadata))) {}

  std::string id;

  // The record's metadata, if it has any.
  const std::optional<Json>& metadata() const {
    return is_empty_object(metadata_) ? empty_object() : metadata_;
  }
  void set_metadata(std::optional<Json> metadata) { metadata_ = compact(std::move(metadata)); }

 private:
  // An empty object, the metadata of every record written without any, would
  // take a heap block per record; it is held as a discarded value (which no
  // metadata ever is) and read as one shared empty object.
  static std::optional<Json> compact(std::optional<Json> metadata) {
    if (metadata && metadata->is_object() && metadata->empty()) {
      return Json(Json::value_t::discarded);
    }
    return metadata;
  }
  static bool is_empty_object(const std::optional<Json>& held) {
    return held && held->is_discarded();
  }
  static const std::optional<Json>& empty_object();

  std::optional<Json> metadata_;
};

class RecordStore {
 public:
  explicit RecordStore(size_t dimensions = 0) : dimensions_(dimensions) {
    pool_.set_dimensions(dimensions);
  }

  // Rebuilds a table from stored slots and tombstones. The id map is rebuilt
  // from filled, non-tombstoned slots in ascending order (a later slot wins).
  // REQUIRES: every filled slot's vector has `dimensions` floats.
  static RecordStore from_snapshot(std::vector<std::optional<Record>> slots, Bitmap deleted,
                                   size_t dimensions);
  // Rebuilds a table from stored parts without copying vectors: `vectors`
  // holds entries.size() * dimensions floats, slot by slot. Tombstoned
  // slots hold no entry. The id map is rebuilt as in from_snapshot.
  // REQUIRES: vectors.size() == entries.size() * dimensions.
  static RecordStore restore(std::vector<float, AlignedAllocator<float>> vectors,
                             std::vector<std::optional<RecordEntry>> entries, Bitmap deleted,
                             size_t dimensions);

  // Inserts or replaces; returns the new slot. A replaced record's old slot
  // becomes a tombstone. Fails on a dimension mismatch without changing
  // anything.
  Result<Slot> set(std::string_view id, std::span<const float> vector,
                   std::optional<Json> metadata);

  // Makes room for `count` more records of `vector_length` floats without
  // regrowing the tables.
  void reserve_additional(size_t count, size_t vector_length);

  // Tombstones the id's slot; nothing when the id is unknown or deleted.
  std::optional<Slot> remove(std::string_view id);

  // Replaces the metadata of a filled slot; "Slot {slot} not found" otherwise.
  Status update_metadata(Slot slot, std::optional<Json> metadata);

  // The slot mapped to the id (no liveness test).
  std::optional<Slot> get_slot(std::string_view id) const;

  // Cheap enough for search loops: a bit test, no bitmap lookup.
  bool is_live(Slot slot) const {
    return slot < entries_->size() && !is_tombstoned(slot) &&
           (empty_slots_ == 0 || (*entries_)[slot].has_value());
  }
  bool contains(std::string_view id) const { return get_slot(id).has_value(); }

  // Views of a filled slot. REQUIRES: the slot is filled.
  const RecordEntry& entry(Slot slot) const { return *(*entries_)[slot]; }
  // Starts loading the slot's entry into the cache. The entries of a result
  // list lie scattered over the table: asking for all of them before the
  // first is read waits for about one cache miss instead of one per hit.
  void prefetch_entry(Slot slot) const {
    if (slot >= entries_->size()) return;
    prefetch_range(reinterpret_cast<const std::byte*>(entries_->data() + slot),
                   sizeof(std::optional<RecordEntry>));
  }
  std::span<const float> vector(Slot slot) const { return {vector_at_[slot], dimensions_}; }
  // Starts loading the head of the slot's vector, for a loop that scores
  // scattered slots one after another (the hardware streams the rest).
  void prefetch_vector(Slot slot) const {
    if (slot >= vector_at_.size()) return;
    prefetch_head(reinterpret_cast<const std::byte*>(vector_at_[slot]),
                  dimensions_ * sizeof(float));
  }
  bool is_filled(Slot slot) const {
    return slot < entries_->size() && (*entries_)[slot].has_value();
  }

  // A copy of the live record, if any.
  std::optional<Record> get(std::string_view id) const;
  std::optional<Record> get_by_slot(Slot slot) const;

  // Calls fn(slot) for every live slot in ascending order.
  template <typename Fn>
  void for_each_live(Fn&& fn) const;

  size_t len() const { return live_count_; }
  bool is_empty() const { return live_count_ == 0; }
  size_t slot_count() const { return entries_->size(); }
  size_t deleted_count() const { return deleted_.cardinality(); }
  // The tombstoned slots.
  const Bitmap& deleted() const { return deleted_; }
  size_t dimensions() const { return dimensions_; }
  // REQUIRES: no vector is stored yet, or n equals the current dimension.
  void set_dimensions(size_t n);
  // The first float of the slot's vector; null for a slot that never held
  // a record. REQUIRES: slot < slot_count().
  const float* vector_data(Slot slot) const { return vector_at_[slot]; }
  // True when every slot below slot_count() holds a live record.
  bool all_slots_live() const { return empty_slots_ == 0 && deleted_.isEmpty(); }

  // Sharing vectors with graphs. share_vector points the slot at `floats`,
  // which hold the slot's vector bit for bit and stay valid while an owner
  // passed to hold_shared_owners() lives, and frees the table's own copy.
  // REQUIRES: slot < slot_count().
  void share_vector(Slot slot, const float* floats);
  // Whether the slot reads a vector that a graph keeps.
  bool is_shared(Slot slot) const {
    return own_chunk_[slot] == VectorPool::kNoChunk && vector_at_[slot] != nullptr;
  }
  // Gives each live shared slot whose bit in `still_shared` is unset its own
  // copy again (read before any owner is let go); such a tombstoned slot
  // keeps no vector.
  void unshare_except(const std::vector<bool>& still_shared);
  // Replaces the owners that keep shared vectors valid.
  void hold_shared_owners(std::vector<std::shared_ptr<const void>> owners) {
    shared_owners_ = std::move(owners);
  }

  Bitmap take_dirty_slots();
  void restore_dirty_slots(const Bitmap& slots) { dirty_slots_ |= slots; }

  // Stands for "no new slot" in a SlotMap.
  static constexpr Slot kNoSlot = UINT32_MAX;
  // Old slot -> new slot after compact(), kNoSlot for a slot that went.
  using SlotMap = std::vector<Slot>;
  // Rewrites the table in a new numbering: slot kept[i] becomes slot i (a
  // tombstone, without body or vector, when it is no longer live), then the
  // live slots from `appended_from` on follow in their order; every other
  // slot goes. Live records get their own copy of their vector. Every new
  // slot is dirty. Returns the old-to-new map.
  // REQUIRES: `kept` ascending, below `appended_from` <= slot_count().
  SlotMap compact(std::span<const Slot> kept, size_t appended_from);

 private:
  void tombstone(Slot slot);
  void mark_tombstoned(Slot slot) { tombstone_bits_[slot / 64] |= uint64_t{1} << (slot % 64); }
  bool is_tombstoned(Slot slot) const { return (tombstone_bits_[slot / 64] >> (slot % 64)) & 1; }

  // Own copies go to the pool, with the pool chunk of each slot's copy
  // (VectorPool::kNoChunk when shared or empty) in own_chunk_.
  void keep_own_copy(std::span<const float> vector);

  using Entries = std::vector<std::optional<RecordEntry>>;

  // Ids map to slots through a set of slots hashed and compared by the ids
  // of their entries (or by an id looked up), so each id is held once. The
  // entries sit behind a pointer that moves with the table, which the set's
  // functors keep.
  struct IdHash {
    using is_transparent = void;
    const Entries* entries;
    size_t operator()(std::string_view id) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(id.data(), id.size()));
    }
    size_t operator()(Slot slot) const { return (*this)((*entries)[slot]->id); }
  };
  struct IdEq {
    using is_transparent = void;
    const Entries* entries;
    std::string_view id_of(Slot slot) const { return (*entries)[slot]->id; }
    static std::string_view id_of(std::string_view id) { return id; }
    bool operator()(const auto& a, const auto& b) const { return id_of(a) == id_of(b); }
  };
  using IdSet = absl::flat_hash_set<Slot, IdHash, IdEq>;

  // Maps the id of the filled slot to it, replacing any slot it mapped to;
  // true when the id was new.
  bool map_id(Slot slot);

  std::unique_ptr<Entries> entries_ = std::make_unique<Entries>();
  std::vector<const float*> vector_at_;
  std::vector<uint32_t> own_chunk_;
  VectorPool pool_;
  std::vector<std::shared_ptr<const void>> shared_owners_;
  Bitmap deleted_;
  // The tombstones again, one bit per slot, for liveness tests in hot loops.
  std::vector<uint64_t> tombstone_bits_;
  IdSet id_to_slot_{0, IdHash{entries_.get()}, IdEq{entries_.get()}};
  size_t live_count_ = 0;
  size_t dimensions_;
  size_t empty_slots_ = 0;
  Bitmap dirty_slots_;
};

template <typename Fn>
void RecordStore::for_each_live(Fn&& fn) const {
  // Walk the set bits of the inverted tombstone words, so a table whose
  // slots are mostly deleted costs one step per 64 slots, not one per slot.
  const size_t count = entries_->size();
  for (size_t word = 0; word * 64 < count; ++word) {
    uint64_t live = ~tombstone_bits_[word];
    if (count - word * 64 < 64) live &= (uint64_t{1} << (count - word * 64)) - 1;
    while (live != 0) {
      const size_t slot = word * 64 + static_cast<size_t>(std::countr_zero(live));
      live &= live - 1;
      if (empty_slots_ > 0 && !(*entries_)[slot].has_value()) continue;
      fn(static_cast<Slot>(slot));
    }
  }
}

}  // namespace vellox
