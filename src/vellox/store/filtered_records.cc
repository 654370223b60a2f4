// Counting and deleting the records a metadata filter selects. Records stored
// without metadata are never selected here, whatever the filter.
#include "vellox/store/slot_filter.h"
#include "vellox/store/vector_store.h"

namespace vellox {

size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  return SlotFilter(records_, metadata_index_, filter, AbsentMetadata::NeverMatches).count();
}

Result<size_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::vector<std::string> ids;
  {
    const SlotFilter selected(records_, metadata_index_, filter, AbsentMetadata::NeverMatches);
    const std::vector<Slot> slots = selected.matching_slots();
    ids.reserve(slots.size());
    for (const Slot slot : slots) ids.push_back(records_.entry(slot).id);
  }
  return delete_batch(ids);
}

}  // namespace vellox
