// The inverted index of the records' sparse vectors: per dimension, the
// list of (slot, weight) postings of the records that use it, beside each
// record's own vector. Searches are exact: the inner product of the query
// with every record sharing at least one dimension with it, top k by a
// bounded heap. Records sharing no dimension with the query are never
// scored and never returned.
//
// Postings are keyed by slot. Each record also keeps where each of its
// postings sits in its dimension's list, so removing or moving a record
// costs in proportion to its own non-zeros, never to the lists' lengths
// (a removal moves the list's last posting into the hole, so list order is
// not insertion order; scores do not depend on it).
//
// Not thread-safe: mutations need exclusive access, searches shared access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vellox/common/result.h"
#include "vellox/sparse/sparse_top_k.h"
#include "vellox/sparse/sparse_vector.h"

namespace vellox {

struct PostingElement {
  uint32_t id = 0;  // the record's slot
  float weight = 0;
};

class SparseIndex {
 public:
  // Stands for "no new slot" in the map given to compact().
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Replaces any vector the slot had.
  void insert(uint32_t slot, SparseVector vector);
  // Nothing when the slot has no vector.
  void remove(uint32_t slot);
  // Moves the vector of `old_slot` (if any) to `new_slot`, replacing what
  // `new_slot` had.
  void remap_slot(uint32_t old_slot, uint32_t new_slot);
  // Renumbers every slot: slot s becomes old_to_new[s]; slots mapped to
  // kNoSlot or beyond the map are dropped.
  void compact(std::span<const uint32_t> old_to_new);

  const SparseVector* get(uint32_t slot) const;
  size_t len() const { return vectors_.size(); }
  // Non-zeros over all stored vectors (the postings' total length).
  size_t non_zeros() const { return non_zeros_; }
  // Calls fn(slot) for every slot holding a vector, in no set order.
  template <typename Fn>
  void for_each_slot(Fn&& fn) const {
    for (const auto& [slot, stored] : vectors_) fn(slot);
  }

  // The k best (slot, inner product) pairs, best first.
  std::vector<SlotScore> search(const SparseVector& query, size_t k) const;
  // search() counting only the postings of slots that accept(slot) takes.
  template <typename Accept>
  std::vector<SlotScore> search_where(const SparseVector& query, size_t k, Accept&& accept) const;

  // The compact encoding: postings (dimension, then (slot, f32 weight) per
  // element), vectors (slot, dimensions, weights), then the vector count;
  // maps in ascending key order, so equal indexes encode to equal bytes.
  std::vector<std::byte> to_bytes() const;
  // Fails with ErrorKind::Corruption: "SparseIndex deserialize: {}" when the
  // bytes do not decode, "Corrupted SparseIndex: ..." when they decode to
  // something no index holds (a stored vector with mismatched lengths,
  // unsorted indices or a non-finite weight; postings or a count that
  // disagree with the stored vectors). Trailing bytes are left to the
  // caller: `consumed` receives how many were read.
  static Result<SparseIndex> from_bytes(std::span<const std::byte> bytes,
                                        size_t* consumed = nullptr);

 private:
  struct Stored {
    SparseVector vector;
    // positions[i]: where this record's posting for vector.indices()[i]
    // sits in that dimension's list.
    std::vector<uint32_t> positions;
  };
  // A search's running scores, one per slot, reused by every search on the
  // thread: marked slots have a score, in `touched` order.
  struct ScoreTable {
    std::vector<float> scores;
    std::vector<uint8_t> marked;
    std::vector<uint32_t> touched;
    void add(uint32_t slot, float product) {
      if (!marked[slot]) {
        marked[slot] = 1;
        touched.push_back(slot);
      }
      scores[slot] += product;
    }
  };
  static ScoreTable& score_table(uint32_t slot_bound);
  // The top k of the table's scores, leaving it clean for the next search.
  static std::vector<SlotScore> take_top(ScoreTable& table, size_t k);
  void add_postings(uint32_t slot, Stored& stored);
  void drop_postings(uint32_t slot, const Stored& stored);

  absl::flat_hash_map<uint32_t, std::vector<PostingElement>> postings_;
  absl::flat_hash_map<uint32_t, Stored> vectors_;
  size_t non_zeros_ = 0;
  // One past the largest slot ever stored: the size of a search's score
  // table.
  uint32_t slot_bound_ = 0;
};

template <typename Accept>
std::vector<SlotScore> SparseIndex::search_where(const SparseVector& query, size_t k,
                                                 Accept&& accept) const {
  if (k == 0 || vectors_.empty()) return {};
  ScoreTable& table = score_table(slot_bound_);
  const auto indices = query.indices();
  const auto values = query.values();
  for (size_t i = 0; i < indices.size(); ++i) {
    const auto list = postings_.find(indices[i]);
    if (list == postings_.end()) continue;
    const float q = values[i];
    for (const PostingElement& element : list->second) {
      // The product is rounded to f32 before it is added (no contraction).
      if (accept(element.id)) table.add(element.id, q * element.weight);
    }
  }
  return take_top(table, k);
}

}  // namespace vellox
