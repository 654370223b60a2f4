/*
 * Keeps records in numbered slots backed by parallel per-slot arrays (entries, vector pointers,
 * pool chunks, tombstone words) that every path grows together, index by index. set appends a slot
 * and tombstones the id's earlier live slot, while remove tombstones a slot and unmaps its id.
 * Both mark slots in dirty_slots_, which take_dirty_slots hands over and resets. from_snapshot and
 * compact build a fresh table the same way.
 */
#include "vellox/store/record_store.h"

#include <limits>
#include <utility>

#include "vellox/common/check.h"

namespace vellox {

const std::optional<Json>& RecordEntry::empty_object() {
  static const std::optional<Json> kEmptyObject = default_metadata();
  return kEmptyObject;
}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> slots, Bitmap deleted,
                                       size_t dimensions) {
  RecordStore table(dimensions);
  table.deleted_ = std::move(deleted);
  // There is one tombstone word per 64 slots, rounded up (65 slots take 2 words), because
  // mark_tombstoned indexes the words directly.
  table.tombstone_bits_.assign((slots.size() + 63) / 64, 0);
  for (BitmapCursor cursor(table.deleted_); cursor.has_value(); cursor.advance()) {
    if (cursor.value() < slots.size()) table.mark_tombstoned(cursor.value());
  }
  table.entries_->reserve(slots.size());
  table.vector_at_.reserve(slots.size());
  table.own_chunk_.reserve(slots.size());
  table.pool_.reserve(slots.size());
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    auto& record = slots[slot];
    // An empty slot keeps a null pointer and no chunk, so is_shared reads false, and counting it
    // turns on the has_value test in is_live and for_each_live.
    if (!record) {
      table.entries_->emplace_back();
      table.vector_at_.push_back(nullptr);
      table.own_chunk_.push_back(VectorPool::kNoChunk);
      ++table.empty_slots_;
      continue;
    }
    VELLOX_CHECK(record->vector.size() == dimensions);
    // This pushes the slot's pointer and chunk, so it must run once per slot in slot order to stay
    // aligned with entries_.
    table.keep_own_copy(record->vector);
    table.entries_->emplace_back(RecordEntry{std::move(record->id), std::move(record->metadata)});
  }
  // map_id returns false when an earlier live slot held the id, so if live slots 0 and 3 are both
  // named a, the id ends up on slot 3 and live_count_ at 1.
  table.for_each_live([&](Slot slot) {
    if (table.map_id(slot)) ++table.live_count_;
  });
  return table;
}

Result<Slot> RecordStore::set(std::string_view id, std::span<const float> vector,
                              std::optional<Json> metadata) {
  if (dimensions_ == 0) {
    set_dimensions(vector.size());
  } else if (vector.size() != dimensions_) {
    return make_error(ErrorKind::Dimension, "Vector dimension mismatch: expected {}, got {}",
                      dimensions_, vector.size());
  }
  // The new slot number is the current size, so a table already holding max() entries has no
  // number left to hand out.
  if (entries_->size() >= std::numeric_limits<Slot>::max()) {
    return make_error(ErrorKind::InvalidArgument, "Slot space exhausted: {} slots (max: {})",
                      entries_->size(), std::numeric_limits<Slot>::max());
  }
  // An id still mapped to a tombstoned slot is not tombstoned again, because doing so would lower
  // live_count_ twice.
  if (auto old = id_to_slot_.find(id); old != id_to_slot_.end() && !is_tombstoned(*old)) {
    tombstone(*old);
  }
  const auto slot = static_cast<Slot>(entries_->size());
  // Slot 64 opens word 1, and the word must exist before anything tests the new slot's bit.
  if (slot % 64 == 0) tombstone_bits_.push_back(0);
  entries_->emplace_back(RecordEntry{std::string(id), std::move(metadata)});
  keep_own_copy(vector);
  map_id(slot);
  ++live_count_;
  dirty_slots_.add(slot);
  return slot;
}

void RecordStore::reserve_additional(size_t count, size_t vector_length) {
  const size_t slots = entries_->size() + count;
  entries_->reserve(slots);
  tombstone_bits_.reserve((slots + 63) / 64);
  vector_at_.reserve(slots);
  own_chunk_.reserve(slots);
  // A store without a dimension gets it from the first write; until then
  // the pool cannot size a chunk.
  if (dimensions_ == vector_length) pool_.reserve(count);
  id_to_slot_.reserve(id_to_slot_.size() + count);
}

// Finding by slot hashes that slot's id, so this matches any slot with the same id; erasing before
// inserting makes the new slot the stored one.
bool RecordStore::map_id(Slot slot) {
  if (auto old = id_to_slot_.find(slot); old != id_to_slot_.end()) {
    id_to_slot_.erase(old);
    id_to_slot_.insert(slot);
    return false;
  }
  id_to_slot_.insert(slot);
  return true;
}

void RecordStore::keep_own_copy(std::span<const float> vector) {
  const VectorPool::Copy copy = pool_.add(vector);
  vector_at_.push_back(copy.floats);
  own_chunk_.push_back(copy.chunk);
}

void RecordStore::share_vector(Slot slot, const float* floats) {
  if (dimensions_ == 0) return;
  // Leaving kNoChunk beside a non-null pointer is what is_shared tests for.
  pool_.release(std::exchange(own_chunk_[slot], VectorPool::kNoChunk));
  vector_at_[slot] = floats;
}

void RecordStore::unshare_except(const std::vector<bool>& still_shared) {
  for (size_t slot = 0; slot < vector_at_.size(); ++slot) {
    const auto s = static_cast<Slot>(slot);
    if (!is_shared(s) || (slot < still_shared.size() && still_shared[slot])) continue;
    // Nothing reads a tombstoned slot's vector (the files store zeros for
    // it): one whose node a merge left out keeps none.
    if (is_tombstoned(s)) {
      vector_at_[slot] = nullptr;
      continue;
    }
    // vector(s) still reads the shared floats here, so this must run while their owner lives.
    const VectorPool::Copy copy = pool_.add(vector(s));
    vector_at_[slot] = copy.floats;
    own_chunk_[slot] = copy.chunk;
  }
}

void RecordStore::tombstone(Slot slot) {
  deleted_.add(slot);
  mark_tombstoned(slot);
  dirty_slots_.add(slot);
  if (live_count_ > 0) --live_count_;
}

std::optional<Slot> RecordStore::remove(std::string_view id) {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  const Slot slot = *it;
  if (is_tombstoned(slot)) return std::nullopt;
  tombstone(slot);
  id_to_slot_.erase(it);
  return slot;
}

Status RecordStore::update_metadata(Slot slot, std::optional<Json> metadata) {
  if (!is_filled(slot)) return make_error(ErrorKind::NotFound, "Slot {} not found", slot);
  // Only filledness is tested, so a tombstoned slot that still has its entry gets the new metadata
  // too.
  dirty_slots_.add(slot);
  (*entries_)[slot]->set_metadata(std::move(metadata));
  return ok();
}

std::optional<Slot> RecordStore::get_slot(std::string_view id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return *it;
}

std::optional<Record> RecordStore::get_by_slot(Slot slot) const {
  if (!is_live(slot)) return std::nullopt;
  const auto values = vector(slot);
  const RecordEntry& found = entry(slot);
  return Record{found.id, Vector(values.begin(), values.end()), found.metadata()};
}

std::optional<Record> RecordStore::get(std::string_view id) const {
  const auto slot = get_slot(id);
  if (!slot) return std::nullopt;
  return get_by_slot(*slot);
}

void RecordStore::set_dimensions(size_t n) {
  VELLOX_CHECK(vector_at_.empty() || dimensions_ == 0 || n == dimensions_);
  dimensions_ = n;
  pool_.set_dimensions(n);
}

RecordStore::SlotMap RecordStore::compact(std::span<const Slot> kept, size_t appended_from) {
  RecordStore table(dimensions_);
  // This reserves room for every kept slot plus the whole tail; for example, kept {0, 2} with
  // appended_from 5 in an 8-slot table reserves 5.
  const size_t capacity = kept.size() + (entries_->size() - appended_from);
  table.entries_->reserve(capacity);
  table.tombstone_bits_.assign((capacity + 63) / 64, 0);
  table.vector_at_.reserve(capacity);
  table.own_chunk_.reserve(capacity);
  table.pool_.reserve(live_count_);
  table.id_to_slot_.reserve(live_count_);
  SlotMap old_to_new(entries_->size(), kNoSlot);
  const auto move_over = [&](Slot slot) {
    const auto renumbered = static_cast<Slot>(table.entries_->size());
    old_to_new[slot] = renumbered;
    // A kept slot that is no longer live keeps its position as an empty tombstone, and the tail
    // loop never passes one here.
    if (!is_live(slot)) {
      table.entries_->emplace_back();
      table.vector_at_.push_back(nullptr);
      table.own_chunk_.push_back(VectorPool::kNoChunk);
      ++table.empty_slots_;
      table.deleted_.add(renumbered);
      table.mark_tombstoned(renumbered);
      return;
    }
    // Moving the entry out is harmless because this table is replaced below, after vector(slot) is
    // read.
    table.entries_->push_back(std::move((*entries_)[slot]));
    table.keep_own_copy(vector(slot));
    table.map_id(renumbered);
    ++table.live_count_;
  };
  for (const Slot slot : kept) move_over(slot);
  for (size_t slot = appended_from; slot < entries_->size(); ++slot) {
    if (is_live(static_cast<Slot>(slot))) move_over(static_cast<Slot>(slot));
  }
  // The new table has no shared owners, so the move below releases the old ones only after every
  // live vector has its own copy; the id set's functors follow the moved entries_ pointer.
  table.dirty_slots_.addRange(0, table.entries_->size());
  *this = std::move(table);
  return old_to_new;
}

Bitmap RecordStore::take_dirty_slots() {
  Bitmap taken = std::move(dirty_slots_);
  dirty_slots_ = Bitmap();
  return taken;
}

}  // namespace vellox
