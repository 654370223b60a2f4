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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// A set of live slots, with its one-bit-per-slot copy made on first need.
// Shared by every filter built from it; never changed once built, apart
// from the copy, which is made once whichever thread asks first.
class SlotSet {
 public:
  explicit SlotSet(Bitmap slots) : slots_(std::move(slots)) {}

  const Bitmap& slots() const { return slots_; }

  // Makes the dense copy, covering slots below `slot_count` (the set holds
  // none above). Safe to call from several threads; the work is done once.
  void make_dense(size_t slot_count) const;
  // The dense copy once make_dense has run; empty otherwise.
  std::span<const uint64_t> dense() const {
    if (!dense_ready_.load(std::memory_order_acquire)) return {};
    return dense_;
  }

 private:
  Bitmap slots_;
  mutable std::once_flag dense_once_;
  mutable std::atomic<bool> dense_ready_ = false;
  mutable std::vector<uint64_t> dense_;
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
  // A filter whose matching slots are known already: `exact` must be what
  // the constructor above leaves in exact_set() for an equal filter over the
  // same records and index.
  SlotFilter(const RecordStore& records, const MetadataFilter& filter, AbsentMetadata absent,
             std::shared_ptr<const SlotSet> exact);

  // Whether the slot holds a live record that the filter selects.
  [[gnu::always_inline]] bool operator()(Slot slot) const {
    if (set_) {
      if (const auto dense = set_->dense(); !dense.empty()) {
        if (!DenseSlots(dense)(slot)) return false;
      } else if (!set_->slots().contains(slot)) {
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

  // An exact set as one bit per slot: the test a graph walk makes thousands
  // of times per query, with nothing else to decide.
  class DenseSlots {
   public:
    explicit DenseSlots(std::span<const uint64_t> words) : words_(words) {}
    [[gnu::always_inline]] bool operator()(Slot slot) const {
      return slot / 64 < words_.size() && ((words_[slot / 64] >> (slot % 64)) & 1) != 0;
    }

   private:
    std::span<const uint64_t> words_;
  };
  // The dense form of an exact set once prepare_for_walks has run; none
  // otherwise.
  std::optional<DenseSlots> dense_exact_slots() const {
    if (!exact_) return std::nullopt;
    const auto dense = set_->dense();
    if (dense.empty()) return std::nullopt;
    return DenseSlots(dense);
  }

  // The matching live slots when the index knows them exactly.
  const Bitmap* exact_slots() const { return exact_ ? &set_->slots() : nullptr; }
  // The same set, shareable with later filters equal to this one.
  std::shared_ptr<const SlotSet> exact_set() const { return exact_ ? set_ : nullptr; }
  // The live slots that may match (exactly those when exact), or null when
  // every live slot may.
  const Bitmap* candidate_slots() const { return set_ ? &set_->slots() : nullptr; }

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
  std::shared_ptr<const SlotSet> set_;  // without tombstoned slots; null: scan
  bool exact_ = false;
};

}  // namespace vellox
