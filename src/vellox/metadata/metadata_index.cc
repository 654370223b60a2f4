/*
 * Maintains the postings of the three field kinds and answers equality and range lookups over
 * them. MetadataIndex routes each top-level value to its field's index by kind, creating the field
 * on first sight through index_of_kind, and takes a fresh process-wide version before each change.
 * NumericIndex keys an ordered map by the value as a double, so ranges are map bounds merged by
 * union_of, while equality subtracts float slots and integers that rounded onto a shared key.
 * Removal finds postings only through the metadata it is given.
 */
#include "vellox/metadata/metadata_index.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace vellox {
namespace {

// Debian's Abseil has its own string_view type; heterogeneous lookups need it.
absl::string_view key(std::string_view text) { return {text.data(), text.size()}; }

// Whether the integer survives the trip through a double unchanged, so that
// its key names it alone.
bool integer_is_exact(const Json& value) {
  // An unsigned near the top, such as 18446744073709551615, converts to 2^64, which the 0x1p64
  // test rejects before the cast back, since converting an out-of-range double to an integer is
  // undefined.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    const double d = static_cast<double>(v);
    return d < 0x1p64 && static_cast<uint64_t>(d) == v;
  }
  const int64_t v = value.get<int64_t>();
  const double d = static_cast<double>(v);
  // 2^53+1 converts to 2^53 and casts back unequal, so it is inexact; 9223372036854775807 converts
  // to 2^63 and fails the upper bound.
  return d >= -0x1p63 && d < 0x1p63 && static_cast<int64_t>(d) == v;
}

double number_key(const Json& value) {
  // The same conversion as json_number_as_double, so keys agree with record-by-record comparisons.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return value.get<double>();
}

template <typename It>
Bitmap union_of(It first, It last) {
  std::vector<const Bitmap*> parts;
  for (It it = first; it != last; ++it) parts.push_back(&it->second.slots);
  if (parts.empty()) return Bitmap();
  if (parts.size() == 1) return *parts.front();
  return Bitmap::fastunion(parts.size(), parts.data());
}

}  // namespace

void KeywordIndex::insert(std::string_view term, uint32_t slot) {
  auto it = terms_.find(key(term));
  if (it == terms_.end()) it = terms_.emplace(std::string(term), Bitmap()).first;
  it->second.add(slot);
}

void KeywordIndex::remove(std::string_view term, uint32_t slot) {
  const auto it = terms_.find(key(term));
  if (it == terms_.end()) return;
  it->second.remove(slot);
  // Dropping an emptied term keeps every stored bitmap non-empty, so get reports null rather than
  // an empty set.
  if (it->second.isEmpty()) terms_.erase(it);
}

const Bitmap* KeywordIndex::get(std::string_view term) const {
  const auto it = terms_.find(key(term));
  return it == terms_.end() ? nullptr : &it->second;
}

// Adding to one set and removing from the other keeps them disjoint, so re-indexing a slot from
// true to false moves it.
void BooleanIndex::insert(uint32_t slot, bool value) {
  (value ? true_docs_ : false_docs_).add(slot);
  (value ? false_docs_ : true_docs_).remove(slot);
}

void BooleanIndex::remove(uint32_t slot) {
  true_docs_.remove(slot);
  false_docs_.remove(slot);
}

void NumericIndex::insert(const Json& value, uint32_t slot) {
  const double k = number_key(value);
  // A NaN never enters any posting, matching filters, where a NaN equals nothing and fails every
  // comparison.
  if (std::isnan(k)) return;
  Entry& entry = entries_[k];
  entry.slots.add(slot);
  // Floats are marked within their entry; an integer a double cannot hold is marked for the whole
  // field, since its key may be shared with other integers.
  if (value.is_number_float()) {
    entry.float_slots.add(slot);
  } else if (!integer_is_exact(value)) {
    inexact_integers_.add(slot);
  }
}

void NumericIndex::remove(const Json& value, uint32_t slot) {
  const double k = number_key(value);
  if (std::isnan(k)) return;
  const auto it = entries_.find(k);
  if (it == entries_.end()) return;
  it->second.slots.remove(slot);
  it->second.float_slots.remove(slot);
  // Cleared unconditionally: a slot holds one value per field, so any mark there was this value's
  // own.
  inexact_integers_.remove(slot);
  if (it->second.slots.isEmpty()) entries_.erase(it);
}

std::optional<Bitmap> NumericIndex::get_eq(const Json& value) const {
  const double k = number_key(value);
  if (std::isnan(k)) return Bitmap();
  const bool is_float = value.is_number_float();
  if (!is_float && !integer_is_exact(value)) return std::nullopt;
  const auto it = entries_.find(k);
  if (it == entries_.end()) return Bitmap();
  if (is_float) return it->second.float_slots;
  // Integers of this key: all but the floats, and but the integers that
  // only rounded to it.
  Bitmap integers = it->second.slots - it->second.float_slots;
  // 2^53 and 2^53+1 both key to 9007199254740992.0; querying the exact 2^53 takes that entry,
  // drops its floats and the inexact 2^53+1 slot, and leaves only true 2^53 holders.
  if (!inexact_integers_.isEmpty()) integers -= inexact_integers_;
  return integers;
}

Bitmap NumericIndex::get_range(double min, double max) const {
  // Both ends are inclusive; since -0.0 and 0.0 are one key, get_range(0, 0) takes both.
  if (std::isnan(min) || std::isnan(max) || min > max) return Bitmap();
  return union_of(entries_.lower_bound(min), entries_.upper_bound(max));
}

Bitmap NumericIndex::less_than(double x) const {
  if (std::isnan(x)) return Bitmap();
  // lower_bound(x) stops before a key equal to x, so x itself is excluded; greater_than uses
  // upper_bound for the same reason.
  return union_of(entries_.begin(), entries_.lower_bound(x));
}

Bitmap NumericIndex::greater_than(double x) const {
  if (std::isnan(x)) return Bitmap();
  return union_of(entries_.upper_bound(x), entries_.end());
}

template <typename T>
T* MetadataIndex::index_of_kind(const std::string& field) {
  auto it = fields_.find(field);
  // A new field takes kind T; an existing field of another kind yields null and the value is
  // skipped, so the first value's kind stays.
  if (it == fields_.end()) it = fields_.emplace(field, FieldIndex(std::in_place_type<T>)).first;
  return std::get_if<T>(&it->second);
}

uint64_t MetadataIndex::next_version() {
  // One counter serves every index in the process; fetch_add hands each call a distinct value
  // starting at 1, and relaxed order is enough because only distinctness is used.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void MetadataIndex::index_json(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  // The version changes even when no value turns out indexable, but not for non-object metadata,
  // which returns first.
  version_ = next_version();
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    const Json& value = *it;
    if (value.is_boolean()) {
      if (auto* index = index_of_kind<BooleanIndex>(it.key()))
        index->insert(slot, value.get<bool>());
    } else if (value.is_number()) {
      if (auto* index = index_of_kind<NumericIndex>(it.key())) index->insert(value, slot);
    } else if (value.is_string()) {
      if (auto* index = index_of_kind<KeywordIndex>(it.key())) {
        index->insert(value.get_ref<const std::string&>(), slot);
      }
    }
  }
}

// Each value was indexed exactly when its kind matched the field's kind, and
// a field's kind never changes, so the same test finds the posting again.
void MetadataIndex::remove(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  version_ = next_version();
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    // A field never indexed holds no posting; a value whose kind differs from the field's fails
    // get_if and is left alone.
    const auto field = fields_.find(key(it.key()));
    if (field == fields_.end()) continue;
    const Json& value = *it;
    if (value.is_boolean()) {
      if (auto* index = std::get_if<BooleanIndex>(&field->second)) index->remove(slot);
    } else if (value.is_number()) {
      if (auto* index = std::get_if<NumericIndex>(&field->second)) index->remove(value, slot);
    } else if (value.is_string()) {
      if (auto* index = std::get_if<KeywordIndex>(&field->second)) {
        index->remove(value.get_ref<const std::string&>(), slot);
      }
    }
  }
}

const FieldIndex* MetadataIndex::get(std::string_view field) const {
  const auto it = fields_.find(key(field));
  return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace vellox
