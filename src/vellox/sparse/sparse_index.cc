/*
 * Keeps the inverted index's posting lists, each record's positions in them and the counters in
 * step, and runs searches through a per-thread score table. insert and remap_slot clear the target
 * slot through remove first, so a slot never owns two sets of postings. add_postings and
 * drop_postings are the only places that change the lists' lengths, and each updates non_zeros_
 * and the records' positions with them. A search fills the table from score_table, and take_top
 * empties it again, so each search starts from a clean table.
 */
#include "vellox/sparse/sparse_index.h"

#include <algorithm>

#include "vellox/common/check.h"

namespace vellox {
// The table only grows. remove never lowers slot_bound_, so every posting's slot indexes inside
// it. New entries start at score zero and unmarked. Being thread-local, concurrent searches under
// shared access each use their own table.
SparseIndex::ScoreTable& SparseIndex::score_table(uint32_t slot_bound) {
  thread_local ScoreTable table;
  if (table.scores.size() < slot_bound) {
    table.scores.resize(slot_bound, 0.0f);
    table.marked.resize(slot_bound, 0);
  }
  return table;
}

// Only touched slots are reset, so cleaning costs the number of scored slots, not the table's
// size. With touched {7, 2}, scored is {(7, s7), (2, s2)}, and scores[7] and scores[2] return to
// 0.
std::vector<SlotScore> SparseIndex::take_top(ScoreTable& table, size_t k) {
  std::vector<SlotScore> scored;
  scored.reserve(table.touched.size());
  for (const uint32_t slot : table.touched) {
    scored.push_back({slot, table.scores[slot]});
    table.scores[slot] = 0.0f;
    table.marked[slot] = 0;
  }
  table.touched.clear();
  return top_k_from_scores(scored, k);
}

// Appends to the end of each list, so the position is the list's length before the push: a
// dimension whose list holds 3 postings gives this record position 3.
void SparseIndex::add_postings(uint32_t slot, Stored& stored) {
  const auto indices = stored.vector.indices();
  const auto values = stored.vector.values();
  stored.positions.resize(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    std::vector<PostingElement>& list = postings_[indices[i]];
    stored.positions[i] = static_cast<uint32_t>(list.size());
    list.push_back({slot, values[i]});
  }
  non_zeros_ += indices.size();
  slot_bound_ = std::max(slot_bound_, slot + 1);
}

// Swap-removal, one posting per non-zero. The checks stop the process if the record's positions
// disagree with the lists. The moved posting belongs to another record, because a vector holds
// each dimension once. Its slot in that record's positions is found by lower_bound, which needs
// that record's indices to be sorted.
void SparseIndex::drop_postings(uint32_t slot, const Stored& stored) {
  const auto indices = stored.vector.indices();
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto list_it = postings_.find(indices[i]);
    VELLOX_CHECK(list_it != postings_.end());
    std::vector<PostingElement>& list = list_it->second;
    const uint32_t position = stored.positions[i];
    VELLOX_CHECK(position < list.size() && list[position].id == slot);
    if (position + 1 != list.size()) {
      // The last posting fills the hole; its record learns its new place.
      const PostingElement moved = list.back();
      list[position] = moved;
      Stored& owner = vectors_.find(moved.id)->second;
      const auto owner_indices = owner.vector.indices();
      const auto at = std::lower_bound(owner_indices.begin(), owner_indices.end(), indices[i]);
      owner.positions[static_cast<size_t>(at - owner_indices.begin())] = position;
    }
    list.pop_back();
    // No list is ever left empty, so from_bytes can compare list counts directly.
    if (list.empty()) postings_.erase(list_it);
  }
  non_zeros_ -= indices.size();
}

// After remove, the slot is absent, so try_emplace always inserts.
void SparseIndex::insert(uint32_t slot, SparseVector vector) {
  remove(slot);
  auto [it, inserted] = vectors_.try_emplace(slot, Stored{std::move(vector), {}});
  add_postings(slot, it->second);
}

void SparseIndex::remove(uint32_t slot) {
  const auto it = vectors_.find(slot);
  if (it == vectors_.end()) return;
  drop_postings(slot, it->second);
  vectors_.erase(it);
}

// Postings keep their places and only their ids change, so the record's positions stay valid. The
// iterator is looked up again because remove(new_slot) erases from vectors_.
void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  if (old_slot == new_slot) return;
  auto it = vectors_.find(old_slot);
  if (it == vectors_.end()) return;
  remove(new_slot);
  it = vectors_.find(old_slot);
  Stored stored = std::move(it->second);
  vectors_.erase(it);
  const auto indices = stored.vector.indices();
  for (size_t i = 0; i < indices.size(); ++i) {
    postings_.find(indices[i])->second[stored.positions[i]].id = new_slot;
  }
  vectors_.emplace(new_slot, std::move(stored));
  slot_bound_ = std::max(slot_bound_, new_slot + 1);
}

// slot_bound_ is recomputed from the kept slots only, so the table size can drop here. With
// old_to_new {2, kNoSlot, 0}, slot 0 becomes 2, slot 1 is dropped and slot 2 becomes 0. kept then
// sorts to {(0, 2), (2, 0)}.
void SparseIndex::compact(std::span<const uint32_t> old_to_new) {
  absl::flat_hash_map<uint32_t, Stored> old_vectors = std::move(vectors_);
  vectors_.clear();
  postings_.clear();
  non_zeros_ = 0;
  slot_bound_ = 0;
  // Ascending new slots, so each posting list comes out in slot order.
  std::vector<std::pair<uint32_t, uint32_t>> kept;  // new slot, old slot
  for (const auto& [slot, stored] : old_vectors) {
    if (slot < old_to_new.size() && old_to_new[slot] != kNoSlot) {
      kept.emplace_back(old_to_new[slot], slot);
    }
  }
  std::sort(kept.begin(), kept.end());
  vectors_.reserve(kept.size());
  for (const auto& [new_slot, old_slot] : kept) {
    auto [it, inserted] =
        vectors_.try_emplace(new_slot, Stored{std::move(old_vectors[old_slot].vector), {}});
    add_postings(new_slot, it->second);
  }
}

// The pointer points into vectors_.
const SparseVector* SparseIndex::get(uint32_t slot) const {
  const auto it = vectors_.find(slot);
  return it == vectors_.end() ? nullptr : &it->second.vector;
}

// Every slot is accepted.
std::vector<SlotScore> SparseIndex::search(const SparseVector& query, size_t k) const {
  return search_where(query, k, [](uint32_t) { return true; });
}

}  // namespace vellox
