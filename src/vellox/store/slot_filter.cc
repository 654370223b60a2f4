/*
 * Builds the set of live slots a metadata filter selects and answers per-slot tests against it.
 * The index's candidate slots, minus tombstones, become a shared SlotSet; a small inexact
 * candidate set is confirmed slot by slot into an exact one. Without candidates, tests fall back
 * to checking each live slot's metadata.
 */
#include "vellox/store/slot_filter.h"

namespace vellox {

void SlotSet::make_dense(size_t slot_count) const {
  std::call_once(dense_once_, [&] {
    // Rounds up to whole 64-bit words, e.g. slot_count 65 gives 2 words.
    dense_.assign((slot_count + 63) / 64, 0);
    set_bits(slots_, dense_);
    // The release store pairs with the acquire in dense(), so a reader that sees the flag also
    // sees the filled words.
    dense_ready_.store(true, std::memory_order_release);
  });
}

SlotFilter::SlotFilter(const RecordStore& records, const MetadataIndex& index,
                       const MetadataFilter& filter, AbsentMetadata absent, size_t confirm_up_to)
    : records_(&records), filter_(&filter), absent_(absent) {
  auto candidates = filter.evaluate_candidates(index);
  // No candidates: set_ stays null and every test reads metadata.
  if (!candidates) return;
  // Postings only ever name filled slots; taking the tombstones out once
  // here saves a liveness test per probe.
  if (!records.deleted().isEmpty()) candidates->slots -= records.deleted();
  exact_ = candidates->exact;
  // Confirming costs one metadata test per candidate once; later probes then need only the bitmap.
  if (!exact_ && candidates->slots.cardinality() <= confirm_up_to) {
    Bitmap confirmed;
    for (BitmapCursor cursor(candidates->slots); cursor.has_value(); cursor.advance()) {
      if (metadata_matches(cursor.value())) confirmed.add(cursor.value());
    }
    candidates->slots = std::move(confirmed);
    exact_ = true;
  }
  set_ = std::make_shared<const SlotSet>(std::move(candidates->slots));
}

SlotFilter::SlotFilter(const RecordStore& records, const MetadataFilter& filter,
                       AbsentMetadata absent, std::shared_ptr<const SlotSet> exact)
    : records_(&records), filter_(&filter), absent_(absent), set_(std::move(exact)), exact_(true) {}

void SlotFilter::prepare_for_walks() const {
  if (set_) set_->make_dense(records_->slot_count());
}

std::vector<Slot> SlotFilter::matching_slots() const {
  std::vector<Slot> out;
  if (set_) {
    // Reserves only when exact, since inexact candidates may not all match.
    out.reserve(exact_ ? set_->slots().cardinality() : 0);
    for (BitmapCursor cursor(set_->slots()); cursor.has_value(); cursor.advance()) {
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
  // Only an exact set's size is the count; otherwise each slot is tested.
  if (exact_ && set_) return set_->slots().cardinality();
  return matching_slots().size();
}

}  // namespace vellox
