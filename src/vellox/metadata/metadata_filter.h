// Filters on record metadata. A MetadataFilter is an immutable expression
// tree over the top-level fields of a record's JSON metadata. It is answered
// either record by record (`matches`) or, where the metadata index can, as a
// whole set of slots (`evaluate_bitmap`, `evaluate_candidates`); both read
// the same tree and agree on every record.
//
// Trees built by the binding's parser are at most kMaxMetadataDepth levels
// deep, and the evaluators recurse once per level, so a tree never needs
// more than a small, fixed stack depth.
//
// Thread safety: a tree is never changed after it is built, so any number of
// threads may evaluate one tree at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/common/json.h"

namespace vellox {

// The most dicts, conditions and operand values a filter may be built from,
// each counted every time it appears. Far above any filter written by hand
// or generated from a list of values, and low enough that refusing a filter
// that shares one list at every level (2^depth nodes) takes well under a
// second.
inline constexpr size_t kMaxFilterNodes = 1'000'000;

class MetadataFilter;
class MetadataIndex;

namespace filter {

// The field holds a value equal to `value` (numbers equal only within their
// kind: integers with integers, floating-point with floating-point).
struct Eq {
  std::string field;
  Json value;
};
// The field is missing or holds a value not equal to `value`.
struct Ne {
  std::string field;
  Json value;
};
// The field holds a number (taken as a double) compared with the threshold
// by the plain floating-point operator; a NaN threshold selects nothing.
struct Gte {
  std::string field;
  double threshold;
};
struct Lt {
  std::string field;
  double threshold;
};
struct Gt {
  std::string field;
  double threshold;
};
struct Lte {
  std::string field;
  double threshold;
};
// The field equals one of the values; an empty list selects nothing.
struct In {
  std::string field;
  std::vector<Json> values;
};
// The field holds a string containing the needle (bytes, case-sensitive).
struct Contains {
  std::string field;
  std::string needle;
};
// Every child holds; an empty list selects everything.
struct And {
  std::vector<MetadataFilter> children;
};
// Some child holds; an empty list selects nothing.
struct Or {
  std::vector<MetadataFilter> children;
};
struct Not {
  std::shared_ptr<const MetadataFilter> child;
};

}  // namespace filter

// What the metadata index can say about a filter without reading records:
// `slots` is exactly the set of matching slots when `exact`, otherwise a
// superset whose members must still be confirmed one by one with matches.
// The set never holds a slot of a record without metadata.
struct FilterCandidates {
  Bitmap slots;
  bool exact = true;
};

class MetadataFilter {
 public:
  // The declaration order is the order of the variants' indexes.
  using Node =
      std::variant<filter::Eq, filter::Ne, filter::Gte, filter::Lt, filter::Gt, filter::Lte,
                   filter::In, filter::Contains, filter::And, filter::Or, filter::Not>;

  // Any node is a filter: MetadataFilter f = filter::Eq{"x", 1};
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, MetadataFilter> &&
             std::is_constructible_v<Node, T&&>)
  MetadataFilter(T&& node) : node_(std::forward<T>(node)) {}  // NOLINT(google-explicit-constructor)

  static MetadataFilter negate(MetadataFilter inner) {
    return filter::Not{std::make_shared<const MetadataFilter>(std::move(inner))};
  }

  const Node& node() const { return node_; }

  // Whether one record's metadata satisfies the filter. Metadata that is not
  // a JSON object has no fields.
  bool matches(const Json& metadata) const;

  // The matching slots, when the index knows them exactly.
  std::optional<Bitmap> evaluate_bitmap(const MetadataIndex& index) const;
  // The matching slots, or a superset of them to confirm with matches; none
  // when the index cannot narrow the filter down at all.
  std::optional<FilterCandidates> evaluate_candidates(const MetadataIndex& index) const;

  // A text naming the filter: filters with the same key select the same
  // records. Its length grows with the filter's.
  std::string key() const;

 private:
  Node node_;
};

// Structural JSON equality as filters see it: null, booleans, strings,
// arrays and objects compare by value; numbers compare only within their
// kind (an integer never equals a floating-point number, so 1 != 1.0).
bool json_values_equal(const Json& a, const Json& b);

// A JSON number as the double that comparisons and the index use.
// REQUIRES: value.is_number().
double json_number_as_double(const Json& value);

}  // namespace vellox
