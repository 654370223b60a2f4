// Compaction: the record table rewritten without tombstones, and everything
// that names records by slot rebuilt on the new numbers.
//
// Peak memory is about twice the live vectors: the old graphs go first (a
// running merge is waited for), the table copies each live vector once, the
// new graph copies them again, and then the table reads the graph's copies.
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {

Result<size_t> VectorStore::compact() {
  const size_t removed = records_.slot_count() - records_.len();
  if (removed == 0) return size_t{0};
  const ShareOnReturn share{*this};
  // The graphs' nodes carry the old slots: they are dropped before the
  // table is renumbered, so that no node is ever read as another record. A
  // failed rebuild leaves the store without graphs, which the next write or
  // search builds again.
  segments_.reset();
  (void)records_.compact();
  metadata_index_ = MetadataIndex();
  records_.for_each_live([&](Slot slot) { index_metadata(slot); });
  if (files_) files_->renumbered = true;
  if (records_.is_empty()) return removed;
  auto rebuilt = build_segments_over_live_records(records_.dimensions());
  if (!rebuilt) return fail(std::move(rebuilt).error().prefixed("Segment rebuild failed"));
  segments_.emplace(std::move(*rebuilt));
  return removed;
}

Status VectorStore::compact_if_due() {
  const size_t removable = records_.slot_count() - records_.len();
  if (removable == 0) return ok();
  const float ratio = static_cast<float>(removable) / static_cast<float>(records_.slot_count());
  if (ratio <= kAutoCompactThreshold) return ok();
  VELLOX_TRY(compact());
  return ok();
}

}  // namespace vellox
