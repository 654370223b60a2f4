#include "vellox/store/slot_filter.h"

namespace vellox {

SlotFilter::SlotFilter(const RecordStore& records, const MetadataIndex& index,
                       const MetadataFilter& filter, AbsentMetadata absent, size_t confirm_up_to)
    : records_(&records), filter_(&filter), absent_(absent) {
  auto candidates = filter.evaluate_candidates(index);
  if (!candidates) return;
  // Postings only ever name filled slots; taking the tombstones out once
  // here saves a liveness test per probe.
  if (!records.deleted().isEmpty()) candidates->slots -= records.deleted();
  exact_ = candidates->exact;
  slots_ = std::move(candidates->slots);
  if (!exact_ && slots_->cardinality() <= confirm_up_to) {
    Bitmap confirmed;
    for (BitmapCursor cursor(*slots_); cursor.has_value(); cursor.advance()) {
      if (metadata_matches(cursor.value())) confirmed.add(cursor.value());
    }
    slots_ = std::move(confirmed);
    exact_ = true;
  }
}

void SlotFilter::prepare_for_walks() const {
  if (!slots_) return;
  std::call_once(dense_once_, [&] {
    dense_.assign((records_->slot_count() + 63) / 64, 0);
    // Values in bulk, then bits: much cheaper than a callback per value.
    std::vector<uint32_t> values(slots_->cardinality());
    slots_->toUint32Array(values.data());
    uint64_t* bits = dense_.data();
    for (const uint32_t slot : values) bits[slot / 64] |= uint64_t{1} << (slot % 64);
    dense_ready_.store(true, std::memory_order_release);
  });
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
