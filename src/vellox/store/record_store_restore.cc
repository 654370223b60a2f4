#include "vellox/common/check.h"
#include "vellox/store/record_store.h"

namespace vellox {

RecordStore RecordStore::restore(std::vector<float, AlignedAllocator<float>> vectors,
                                 std::vector<std::optional<RecordEntry>> entries, Bitmap deleted,
                                 size_t dimensions) {
  VELLOX_CHECK(vectors.size() == entries.size() * dimensions);
  RecordStore table(dimensions);
  table.vectors_ = std::move(vectors);
  table.entries_ = std::move(entries);
  table.deleted_ = std::move(deleted);
  table.tombstone_bits_.assign((table.entries_.size() + 63) / 64, 0);
  for (BitmapCursor cursor(table.deleted_); cursor.has_value(); cursor.advance()) {
    if (cursor.value() < table.entries_.size()) table.mark_tombstoned(cursor.value());
  }
  for (const auto& entry : table.entries_) {
    if (!entry) ++table.empty_slots_;
  }
  table.id_to_slot_.reserve(table.entries_.size());
  table.for_each_live([&](Slot slot) {
    auto [it, inserted] = table.id_to_slot_.insert_or_assign(table.entries_[slot]->id, slot);
    if (inserted) ++table.live_count_;
  });
  return table;
}

}  // namespace vellox
