// The sparse index's stored bytes (sparse_index.h). The stored vectors are
// the authority: the postings are rebuilt from them, and the stored
// postings and count must agree with them, so damage anywhere in the bytes
// is reported instead of loaded as an index whose postings lie.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"
#include "vellox/sparse/sparse_index.h"

namespace vellox {
namespace {

// Sorts the keys of a hash map, whose iteration order is not fixed. This lets to_bytes write in
// ascending order and lets from_bytes rebuild postings in slot order.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Raw decoded fields, not yet checked against each other. Each vector's indices and weights are
// kept as separate lists, so a length mismatch can still be reported.
struct Decoded {
  std::vector<std::pair<uint32_t, std::vector<PostingElement>>> postings;
  std::vector<std::pair<uint32_t, std::pair<std::vector<uint32_t>, std::vector<float>>>> vectors;
  uint64_t len = 0;
};

// Reads in to_bytes' order. First the list count, then for each list its dimension, element count
// and (slot, weight) pairs. Next the vector count, then for each vector its slot, index count and
// indices, and weight count and weights. Last comes the count of vectors. A reader failure is
// returned as is, for from_bytes to prefix.
Result<Decoded> decode(CodecReader& r) {
  Decoded out;
  // Every count is checked against the bytes left before it sizes anything
  // (each element takes at least one byte).
  const auto count = [&r]() -> Result<uint64_t> {
    VELLOX_ASSIGN_OR_RETURN(const uint64_t n, r.get_count());
    // A count of 1,000,000 with 40 bytes left fails here, before any reserve call is sized by it.
    if (n > r.remaining()) return fail(Error(ErrorKind::Corruption, kCodecEndOfBuffer));
    return n;
  };
  VELLOX_ASSIGN_OR_RETURN(const uint64_t lists, count());
  out.postings.reserve(lists);
  for (uint64_t l = 0; l < lists; ++l) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t dimension, r.get_u32());
    VELLOX_ASSIGN_OR_RETURN(const uint64_t elements, count());
    std::vector<PostingElement> list;
    list.reserve(elements);
    for (uint64_t e = 0; e < elements; ++e) {
      PostingElement element;
      VELLOX_ASSIGN_OR_RETURN(element.id, r.get_u32());
      VELLOX_ASSIGN_OR_RETURN(element.weight, r.get_f32());
      list.push_back(element);
    }
    out.postings.emplace_back(dimension, std::move(list));
  }
  VELLOX_ASSIGN_OR_RETURN(const uint64_t vectors, count());
  out.vectors.reserve(vectors);
  for (uint64_t v = 0; v < vectors; ++v) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t slot, r.get_u32());
    VELLOX_ASSIGN_OR_RETURN(const uint64_t index_count, count());
    std::vector<uint32_t> indices;
    indices.reserve(index_count);
    for (uint64_t i = 0; i < index_count; ++i) {
      VELLOX_ASSIGN_OR_RETURN(const uint32_t dimension, r.get_u32());
      indices.push_back(dimension);
    }
    VELLOX_ASSIGN_OR_RETURN(const uint64_t value_count, count());
    std::vector<float> values;
    values.reserve(value_count);
    for (uint64_t i = 0; i < value_count; ++i) {
      VELLOX_ASSIGN_OR_RETURN(const float weight, r.get_f32());
      values.push_back(weight);
    }
    out.vectors.emplace_back(slot, std::make_pair(std::move(indices), std::move(values)));
  }
  VELLOX_ASSIGN_OR_RETURN(out.len, r.get_u64());
  return out;
}

std::unexpected<Error> corrupted(std::string detail) {
  return fail(Error(ErrorKind::Corruption, "Corrupted SparseIndex: " + detail));
}

}  // namespace

// Each posting list is written in its current order, which swap-removals can leave out of slot
// order. A vector's length is written twice, once before its indices and once before its weights,
// because decode reads the two counts separately.
std::vector<std::byte> SparseIndex::to_bytes() const {
  CodecWriter w;
  w.put_count(postings_.size());
  for (const uint32_t dimension : sorted_keys(postings_)) {
    const std::vector<PostingElement>& list = postings_.find(dimension)->second;
    w.put_varint(dimension);
    w.put_count(list.size());
    for (const PostingElement& element : list) {
      w.put_varint(element.id);
      w.put_f32(element.weight);
    }
  }
  w.put_count(vectors_.size());
  for (const uint32_t slot : sorted_keys(vectors_)) {
    const SparseVector& vector = vectors_.find(slot)->second.vector;
    w.put_varint(slot);
    w.put_count(vector.size());
    for (const uint32_t dimension : vector.indices()) w.put_varint(dimension);
    w.put_count(vector.size());
    for (const float weight : vector.values()) w.put_f32(weight);
  }
  w.put_varint(vectors_.size());
  return w.take();
}

Result<SparseIndex> SparseIndex::from_bytes(std::span<const std::byte> bytes, size_t* consumed) {
  CodecReader r(bytes);
  auto decoded = decode(r);
  if (!decoded) return fail(std::move(decoded).error().prefixed("SparseIndex deserialize"));
  // Set as soon as decoding succeeds, so it is also written when a later check fails.
  if (consumed != nullptr) *consumed = r.position();

  SparseIndex index;
  index.vectors_.reserve(decoded->vectors.size());
  for (auto& [slot, parts] : decoded->vectors) {
    auto& [indices, values] = parts;
    if (indices.size() != values.size()) {
      return corrupted(fmt::format("vector at slot {} has mismatched lengths", slot));
    }
    // greater_equal finds the first neighbouring pair with a >= b, so both [3, 3] and [5, 2] are
    // rejected while [1, 4, 9] passes. Indices are therefore strictly ascending, as drop_postings'
    // lower_bound needs.
    if (std::adjacent_find(indices.begin(), indices.end(), std::greater_equal<>()) !=
        indices.end()) {
      return corrupted(fmt::format("vector at slot {} has unsorted indices", slot));
    }
    if (!std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) {
      return corrupted(fmt::format("vector at slot {} has non-finite weight", slot));
    }
    // Only vectors that passed the three checks above reach from_checked_parts.
    auto [it, inserted] = index.vectors_.try_emplace(
        slot, Stored{SparseVector::from_checked_parts(std::move(indices), std::move(values)), {}});
    if (!inserted) return corrupted(fmt::format("slot {} is stored twice", slot));
  }
  // Runs after duplicate slots are rejected, so the map's size is the true number of distinct
  // vectors.
  if (decoded->len != index.vectors_.size()) {
    return corrupted(
        fmt::format("it counts {} vectors but stores {}", decoded->len, index.vectors_.size()));
  }
  // Postings rebuilt in slot order, then held against the stored ones: the
  // same elements per dimension, each with its record's weight.
  for (const uint32_t slot : sorted_keys(index.vectors_)) {
    // Rebuilding sets the positions, non_zeros_ and slot_bound_ exactly as inserts in ascending
    // slot order would.
    index.add_postings(slot, index.vectors_.find(slot)->second);
  }
  size_t stored_elements = 0;
  for (const auto& [dimension, list] : decoded->postings) {
    const auto rebuilt = index.postings_.find(dimension);
    // A stored list must match its rebuilt list in length. Each of its elements must name a slot
    // whose vector has this dimension.
    if (rebuilt == index.postings_.end() || rebuilt->second.size() != list.size()) {
      return corrupted(
          fmt::format("postings of dimension {} disagree with the vectors", dimension));
    }
    for (const PostingElement& element : list) {
      const SparseVector* vector = index.get(element.id);
      const auto dims = vector ? vector->indices() : std::span<const uint32_t>{};
      const auto at = std::lower_bound(dims.begin(), dims.end(), dimension);
      // An absent slot gives empty dims, so the check stops at at == dims.end() before vector is
      // dereferenced. Weights are compared bit for bit, so -0.0 does not match 0.0.
      if (at == dims.end() || *at != dimension ||
          std::bit_cast<uint32_t>(vector->values()[at - dims.begin()]) !=
              std::bit_cast<uint32_t>(element.weight)) {
        return corrupted(
            fmt::format("postings of dimension {} disagree with the vectors", dimension));
      }
    }
    stored_elements += list.size();
  }
  // The total stored elements must equal the rebuilt non-zeros, and the number of stored lists
  // must equal the rebuilt one, so no dimension with postings is left out.
  if (stored_elements != index.non_zeros_ || decoded->postings.size() != index.postings_.size()) {
    return corrupted("postings disagree with the vectors");
  }
  return index;
}

}  // namespace vellox
