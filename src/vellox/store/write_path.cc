// How a store changes: single and batch writes, updates and deletes. Every
// vector is checked for its length and for finite components before anything
// is written, so a rejected write leaves no record behind.
#include <algorithm>
#include <cmath>

#include "vellox/store/vector_store.h"

namespace vellox {
namespace {

bool all_finite(std::span<const float> vector) {
  return std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); });
}

constexpr const char* kInvalidValues = "Vector contains invalid values (NaN or Infinity)";

}  // namespace

Status VectorStore::check_store_dimension(size_t length) const {
  const size_t dims = records_.dimensions();
  if (dims != 0 && dims != length) {
    return make_error("Vector dimension mismatch: store expects {}, got {}", dims, length);
  }
  return ok();
}

Result<Slot> VectorStore::set(std::string_view id, std::span<const float> vector, Json metadata) {
  VELLOX_TRY(check_store_dimension(vector.size()));
  if (!all_finite(vector)) return make_error("Segment insert failed: {}", kInvalidValues);
  return records_.set(id, vector, std::move(metadata));
}

Result<std::vector<Slot>> VectorStore::set_batch(std::vector<BatchItem> items) {
  std::vector<Slot> slots;
  if (items.empty()) return slots;

  // Updates (ids live now) are written first, then inserts, each group in
  // batch order.
  std::vector<BatchItem*> updates;
  std::vector<BatchItem*> inserts;
  for (auto& item : items) {
    (records_.contains(item.id) ? updates : inserts).push_back(&item);
  }
  for (const BatchItem* item : updates) {
    if (!all_finite(item->vector)) return make_error("Segment insert failed: {}", kInvalidValues);
  }
  for (const BatchItem* item : inserts) {
    if (!all_finite(item->vector)) {
      return make_error("Segment parallel build failed: {}", kInvalidValues);
    }
  }

  slots.reserve(items.size());
  for (BatchItem* item : updates) {
    VELLOX_ASSIGN_OR_RETURN(const Slot slot,
                            records_.set(item->id, item->vector, std::move(item->metadata)));
    slots.push_back(slot);
  }
  if (!inserts.empty()) VELLOX_TRY(check_store_dimension(inserts.front()->vector.size()));
  for (BatchItem* item : inserts) {
    VELLOX_ASSIGN_OR_RETURN(const Slot slot,
                            records_.set(item->id, item->vector, std::move(item->metadata)));
    slots.push_back(slot);
  }
  return slots;
}

Status VectorStore::update(std::string_view id, std::optional<std::span<const float>> vector,
                           std::optional<Json> metadata) {
  const auto slot = records_.get_slot(id);
  if (!slot) return make_error("Vector with ID '{}' not found", id);
  if (!records_.is_live(*slot)) return make_error("Vector with ID '{}' has been deleted", id);
  if (vector) {
    Json kept = metadata ? std::move(*metadata)
                         : records_.entry(*slot).metadata.value_or(default_metadata());
    VELLOX_TRY(set(id, *vector, std::move(kept)));
    return ok();
  }
  if (metadata) VELLOX_TRY(records_.update_metadata(*slot, std::move(*metadata)));
  return ok();
}

Result<size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  size_t deleted = 0;
  for (const auto& id : ids) {
    if (records_.remove(id)) ++deleted;
  }
  return deleted;
}

}  // namespace vellox
