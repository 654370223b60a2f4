// The inverted index over the top-level fields of every record's metadata:
// for each field, the slots that hold each value, as Roaring bitmaps. It
// lets a filter be answered as a set of slots without reading any record.
//
// A field's kind is fixed by the first value indexed for it: a string makes
// it a keyword field, a boolean a boolean field, a number a numeric field.
// Values of another kind in that field, and nulls, arrays and objects
// anywhere, are not indexed; filters on them are left to the record
// predicate. A field stays (with its kind) when its last slot is removed.
//
// Removal is told the record's metadata, so it visits only the postings of
// the record's own values instead of every term of every field.
//
// The stored form (metadata_index_bytes.h) reads the postings
// through the accessors below and rebuilds an index from them.
//
// Thread safety: none of its own. The store changes it under its exclusive
// lock, together with the records, and reads it under the shared lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "vellox/common/bitmap.h"
#include "vellox/common/json.h"

namespace vellox {

class KeywordIndex {
 public:
  using Terms = absl::flat_hash_map<std::string, Bitmap>;

  KeywordIndex() = default;
  // REQUIRES: no bitmap is empty.
  explicit KeywordIndex(Terms terms) : terms_(std::move(terms)) {}

  void insert(std::string_view term, uint32_t slot);
  // Drops the term once its last slot is gone.
  void remove(std::string_view term, uint32_t slot);
  // The term's slots, or null when no slot holds the term.
  const Bitmap* get(std::string_view term) const;
  size_t term_count() const { return terms_.size(); }
  const Terms& terms() const { return terms_; }

 private:
  Terms terms_;
};

class BooleanIndex {
 public:
  BooleanIndex() = default;
  // A slot in both sets is taken as true.
  BooleanIndex(Bitmap true_docs, Bitmap false_docs)
      : true_docs_(std::move(true_docs)), false_docs_(std::move(false_docs) - true_docs_) {}

  void insert(uint32_t slot, bool value);
  void remove(uint32_t slot);
  const Bitmap& docs(bool value) const { return value ? true_docs_ : false_docs_; }

 private:
  Bitmap true_docs_;
  Bitmap false_docs_;  // disjoint from true_docs_
};

// Entries keyed by the value as a double, in ascending order, for equality
// and range walks. Filters never treat an integer as equal to a float, and
// two large integers can round to the same double, so beside each entry the
// index keeps which of its slots hold a floating-point value, and for the
// whole field which slots hold an integer that a double cannot represent.
class NumericIndex {
 public:
  struct Entry {
    Bitmap slots;        // every slot whose value has this key
    Bitmap float_slots;  // those whose value is floating-point
  };
  // Keys are never NaN, and -0.0 and 0.0 are one key under operator<.
  using Entries = std::map<double, Entry>;

  NumericIndex() = default;
  // REQUIRES: no key is NaN, no entry is empty, each entry's float slots
  // are among its slots.
  NumericIndex(Entries entries, Bitmap inexact_integers)
      : entries_(std::move(entries)), inexact_integers_(std::move(inexact_integers)) {}

  // REQUIRES: value.is_number(). A NaN is not indexed.
  void insert(const Json& value, uint32_t slot);
  void remove(const Json& value, uint32_t slot);

  // Exactly the slots whose value equals `value` in the sense of filters,
  // or none when the index cannot tell (an integer beyond the doubles' exact
  // range). REQUIRES: value.is_number().
  std::optional<Bitmap> get_eq(const Json& value) const;
  // Slots with min <= key <= max; empty when min > max or either is NaN.
  Bitmap get_range(double min, double max) const;
  // Slots with key < x and key > x; empty for a NaN x.
  Bitmap less_than(double x) const;
  Bitmap greater_than(double x) const;

  size_t entry_count() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }
  // The slots holding an integer that no double represents exactly.
  const Bitmap& inexact_integers() const { return inexact_integers_; }

 private:
  Entries entries_;
  Bitmap inexact_integers_;
};

// The variant index is the field kind: 0 keyword, 1 boolean, 2 numeric.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

class MetadataIndex {
 public:
  using Fields = absl::flat_hash_map<std::string, FieldIndex>;

  MetadataIndex() = default;
  explicit MetadataIndex(Fields fields) : fields_(std::move(fields)) {}

  // Adds the slot under every indexable top-level field of the metadata;
  // nothing when it is not an object.
  void index_json(uint32_t slot, const Json& metadata);
  // Removes the slot from the postings of the values in `metadata`, which
  // must be the metadata the slot was indexed with.
  void remove(uint32_t slot, const Json& metadata);

  // The field's index, if the field was ever indexed.
  const FieldIndex* get(std::string_view field) const;
  // Changes with every insert and removal, and no two indexes of one
  // process ever share one, so an answer computed from the index stays
  // valid while its version does.
  uint64_t version() const { return version_; }
  size_t field_count() const { return fields_.size(); }
  const Fields& fields() const { return fields_; }

 private:
  // The field's index of kind T, created when the field is new; null when
  // the field already has another kind.
  template <typename T>
  T* index_of_kind(const std::string& field);

  static uint64_t next_version();

  Fields fields_;
  uint64_t version_ = next_version();
};

}  // namespace vellox
