// The live slots a metadata filter selects, in the cheapest form the
// metadata index allows, built once per call:
//   - exact: the index knows the matching slots; a test is one bitmap probe;
//   - candidates: the index knows a superset; a slot must be in it and its
//     metadata must match;
//   - scan: the index cannot narrow the filter; every live slot's metadata
//     is tested.
// Tombstoned slots never match in any form.
//
// Thread safety: reads the records and the filter only; one SlotFilter may
// be tested from several threads at once (the workers of a search).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/metadata/metadata_filter.h"
#include "vellox/metadata/metadata_index.h"
#include "vellox/store/record_store.h"
#include "vellox/store/types.h"

namespace vellox {

// How a record stored without metadata is judged.
enum class AbsentMetadata {
  AsEmptyObject,  // searches: as {}, so Ne and Not can select it
  NeverMatches,   // counting and deleting
};

class SlotFilter {
 public:
  // REQUIRES: records, filter (and the index, while building) outlive the
  // SlotFilter and do not change meanwhile. A candidate set of at most
  // `confirm_up_to` slots is confirmed at once into an exact set: a search
  // tests many slots, some several times, and a bit test is far cheaper than
  // reading metadata.
  SlotFilter(const RecordStore& records, const MetadataIndex& index, const MetadataFilter& filter,
             AbsentMetadata absent, size_t confirm_up_to = 0);

  // Whether the slot holds a live record that the filter selects.
  [[gnu::always_inline]] bool operator()(Slot slot) const {
    if (slots_) {
      if (dense_ready_) {
        if (slot / 64 >= dense_.size() || ((dense_[slot / 64] >> (slot % 64)) & 1) == 0) {
          return false;
        }
      } else if (!slots_->contains(slot)) {
        return false;
      }
      return exact_ || metadata_matches(slot);
    }
    return records_->is_live(slot) && metadata_matches(slot);
  }

  // Speeds up the tests of operator() for a graph walk, which makes
  // thousands per query. Safe to call from several threads; the work is
  // done once.
  void prepare_for_walks() const;

  // The matching live slots when the index knows them exactly.
  const Bitmap* exact_slots() const { return exact_ && slots_ ? &*slots_ : nullptr; }
  // The live slots that may match (exactly those when exact), or null when
  // every live slot may.
  const Bitmap* candidate_slots() const { return slots_ ? &*slots_ : nullptr; }

  // The matching slots in ascending order.
  std::vector<Slot> matching_slots() const;
  size_t count() const;

 private:
  bool metadata_matches(Slot slot) const {
    const auto& metadata = records_->entry(slot).metadata();
    if (!metadata) return absent_ == AbsentMetadata::AsEmptyObject && filter_->matches(empty_);
    return filter_->matches(*metadata);
  }

  const RecordStore* records_;
  const MetadataFilter* filter_;
  AbsentMetadata absent_;
  Json empty_ = Json::object();
  std::optional<Bitmap> slots_;  // without tombstoned slots
  // slots_ again, one bit per slot, once prepare_for_walks has run: a bit
  // test is far cheaper than a compressed-bitmap lookup.
  mutable std::once_flag dense_once_;
  mutable std::atomic<bool> dense_ready_ = false;
  mutable std::vector<uint64_t> dense_;
  bool exact_ = false;
};

}  // namespace vellox
