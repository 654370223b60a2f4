#include "vellox/store/slot_filter.h"

namespace vellox {

SlotFilter::SlotFilter(const RecordStore& records, const MetadataIndex& index,
                       const MetadataFilter& filter, AbsentMetadata absent)
    : records_(&records), filter_(&filter), absent_(absent) {
  auto candidates = filter.evaluate_candidates(index);
  if (!candidates) return;
  // Postings only ever name filled slots; taking the tombstones out once
  // here saves a liveness test per probe.
  candidates->slots -= records.deleted();
  candidates->slots.runOptimize();
  exact_ = candidates->exact;
  slots_ = std::move(candidates->slots);
  dense_.assign((records.slot_count() + 63) / 64, 0);
  roaring_iterate(
      &slots_->roaring,
      [](uint32_t slot, void* bits) {
        static_cast<uint64_t*>(bits)[slot / 64] |= uint64_t{1} << (slot % 64);
        return true;
      },
      dense_.data());
}

std::vector<Slot> SlotFilter::matching_slots() const {
  std::vector<Slot> out;
  if (slots_) {
    out.reserve(exact_ ? slots_->cardinality() : 0);
    for (BitmapCursor cursor(*slots_); cursor.has_value(); cursor.advance()) {
      if (exact_ || metadata_matches(cursor.value())) out.push_back(cursor.value());
    }
    return out;
  }
  records_->for_each_live([&](Slot slot) {
    if (metadata_matches(slot)) out.push_back(slot);
  });
  return out;
}

size_t SlotFilter::count() const {
  if (exact_ && slots_) return slots_->cardinality();
  return matching_slots().size();
}

}  // namespace vellox
