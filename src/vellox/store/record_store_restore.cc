/*
 * Rebuilds a record table from a flat vector buffer, per-slot entries and a deleted bitmap. The
 * buffer is adopted whole as one pool chunk that every slot points into, and deleted slots become
 * tombstones. The id map and live count are then rebuilt from the live slots.
 */
#include "vellox/common/check.h"
#include "vellox/store/record_store.h"

namespace vellox {

RecordStore RecordStore::restore(std::vector<float, AlignedAllocator<float>> vectors,
                                 std::vector<std::optional<RecordEntry>> entries, Bitmap deleted,
                                 size_t dimensions) {
  VELLOX_CHECK(vectors.size() == entries.size() * dimensions);
  RecordStore table(dimensions);
  const size_t count = entries.size();
  const float* first = vectors.data();
  const uint32_t chunk = table.pool_.adopt(std::move(vectors), count);
  table.vector_at_.resize(count);
  for (size_t slot = 0; slot < count; ++slot) table.vector_at_[slot] = first + slot * dimensions;
  table.own_chunk_.assign(count, chunk);
  *table.entries_ = std::move(entries);
  table.deleted_ = std::move(deleted);
  table.tombstone_bits_.assign((table.entries_->size() + 63) / 64, 0);
  for (BitmapCursor cursor(table.deleted_); cursor.has_value(); cursor.advance()) {
    // Deleted bits past the last entry are ignored, so only slots that exist get tombstoned.
    if (cursor.value() < table.entries_->size()) table.mark_tombstoned(cursor.value());
  }
  for (const auto& entry : *table.entries_) {
    if (!entry) ++table.empty_slots_;
  }
  table.id_to_slot_.reserve(table.entries_->size());
  table.for_each_live([&](Slot slot) {
    if (table.map_id(slot)) ++table.live_count_;
  });
  return table;
}

}  // namespace vellox
