// Compaction: the record table rewritten without tombstones, and everything
// that names records by slot rebuilt on the new numbers.
//
// The graph of the new numbering is built first, from the live records as
// they are (prepare_compaction, which only reads), and installed after
// (compact): the old graphs go (a running merge is waited for), the table
// copies each live vector, and then reads the new graph's copies.
#include <atomic>

#include "vellox/common/heap_release.h"
#include "vellox/store/store_files.h"
#include "vellox/store/vector_store.h"

namespace vellox {

uint64_t VectorStore::next_numbering() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool VectorStore::compaction_due() const {
  const size_t removable = records_.slot_count() - records_.len();
  if (removable == 0) return false;
  const float ratio = static_cast<float>(removable) / static_cast<float>(records_.slot_count());
  return ratio > kAutoCompactThreshold;
}

Result<PreparedCompaction> VectorStore::prepare_compaction() const {
  PreparedCompaction prepared;
  if (records_.slot_count() == records_.len()) return prepared;
  // The graphs are replaced whole: a merge of them would only compete with
  // this build for the cores and for memory.
  if (segments_) segments_->stop_background_merge();
  prepared.numbering = numbering_;
  prepared.slot_count = records_.slot_count();
  prepared.kept.reserve(records_.len());
  std::vector<std::span<const float>> vectors;
  vectors.reserve(records_.len());
  std::vector<uint32_t> renumbered;
  records_.for_each_live([&](Slot slot) {
    prepared.kept.push_back(slot);
    if (!has_dense_vector(slot)) return;
    renumbered.push_back(static_cast<uint32_t>(prepared.kept.size() - 1));
    vectors.push_back(records_.vector(slot));
  });
  if (prepared.kept.empty()) return prepared;
  auto built = build_segments(records_.dimensions(), vectors, std::move(renumbered));
  if (!built) return fail(std::move(built).error().prefixed("Segment rebuild failed"));
  prepared.segments.emplace(std::move(*built));
  return prepared;
}

Result<size_t> VectorStore::compact() {
  VELLOX_TRY(check_in_step());
  VELLOX_ASSIGN_OR_RETURN(PreparedCompaction prepared, prepare_compaction());
  return compact(std::move(prepared));
}

Result<size_t> VectorStore::compact(PreparedCompaction prepared) {
  VELLOX_TRY(check_in_step());
  const size_t slots_before = records_.slot_count();
  if (slots_before == records_.len()) return size_t{0};
  if (prepared.numbering != numbering_) {
    VELLOX_ASSIGN_OR_RETURN(prepared, prepare_compaction());
  }
  // Declared first, so run last: the old table and graphs are freed by then,
  // and the allocator would otherwise keep their pages for the process's
  // life (about twice the live data after each compaction).
  const struct ReleaseOnReturn {
    ~ReleaseOnReturn() { release_free_heap_pages(); }
  } release;
  const ShareOnReturn share{*this};
  // The old graphs' nodes carry the old slots: they go before the table is
  // renumbered, so that no node is ever read as another record.
  segments_.reset();
  const RecordStore::SlotMap renumbered = records_.compact(prepared.kept, prepared.slot_count);
  renumber_sparse(renumbered);
  numbering_ = next_numbering();
  metadata_index_ = MetadataIndex();
  records_.for_each_live([&](Slot slot) { index_metadata(slot); });
  if (files_) files_->renumbered = true;
  const size_t removed = slots_before - records_.slot_count();
  if (!prepared.segments) {
    // Nothing was live then; what was written since gets a graph now.
    if (records_.is_empty()) return removed;
    auto built = build_segments_over_live_records(records_.dimensions());
    if (!built) return fail(std::move(built).error().prefixed("Segment rebuild failed"));
    segments_.emplace(std::move(*built));
    return removed;
  }

  segments_.emplace(std::move(*prepared.segments));
  // Written in between: deleted records keep their nodes as dead ones, new
  // records (past the prepared slots) join the graph.
  const auto prepared_slots = static_cast<Slot>(prepared.kept.size());
  for (Slot slot = 0; slot < prepared_slots; ++slot) {
    if (!records_.is_live(slot)) segments_->mark_dead(slot);
  }
  for (size_t slot = prepared_slots; slot < records_.slot_count(); ++slot) {
    const auto s = static_cast<Slot>(slot);
    if (!has_dense_vector(s)) continue;
    if (auto node = segments_->insert_with_slot(records_.vector(s), s); !node) {
      // Without a graph the next write or search builds one again.
      segments_.reset();
      return fail(std::move(node).error().prefixed("Segment rebuild failed"));
    }
  }
  return removed;
}

}  // namespace vellox
