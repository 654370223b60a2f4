/*
 * Evaluates a filter tree against one record's JSON metadata and defines the value equality and
 * number conversion that filters rely on. evaluate visits the node's variant; And, Or and the
 * public matches all descend through evaluate_negated, which strips runs of Not in a loop, so
 * evaluate itself receives only non-Not nodes. Field access goes through field_value, numeric
 * tests through compare_field with json_number_as_double, and equality through json_values_equal.
 */
#include "vellox/metadata/metadata_filter.h"

#include <cstdint>
#include <string_view>

namespace vellox {
namespace {

// Merges the lambdas into one visitor, so std::visit calls the lambda whose parameter is the
// alternative the node holds.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The value of a top-level field, or null when the metadata is not an object
// or lacks the key (compared byte for byte: a dot is an ordinary character).
const Json* field_value(const Json& metadata, const std::string& field) {
  if (!metadata.is_object()) return nullptr;
  const auto it = metadata.find(field);
  return it == metadata.end() ? nullptr : &*it;
}

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<int64_t>() == b.get<int64_t>();
  // Exactly one side is unsigned here; a negative signed value never matches, so signed -1 against
  // unsigned 18446744073709551615 is false even though casting -1 would give that number.
  const int64_t signed_value = a_unsigned ? b.get<int64_t>() : a.get<int64_t>();
  const uint64_t unsigned_value = a_unsigned ? a.get<uint64_t>() : b.get<uint64_t>();
  return signed_value >= 0 && static_cast<uint64_t>(signed_value) == unsigned_value;
}

template <typename Compare>
bool compare_field(const Json& metadata, const std::string& field, Compare compare) {
  const Json* value = field_value(metadata, field);
  // Absent fields and non-numbers fail every comparison: a string "5" satisfies neither Gte 5 nor
  // Lt 5. A NaN threshold fails too, since every comparison with NaN is false.
  return value != nullptr && value->is_number() && compare(json_number_as_double(*value));
}

bool evaluate(const MetadataFilter& node, const Json& metadata);

// Leading Not nodes are stripped in a loop; an odd count inverts the result.
bool evaluate_negated(const MetadataFilter& filter, const Json& metadata) {
  const MetadataFilter* current = &filter;
  bool inverted = false;
  while (const auto* negation = std::get_if<filter::Not>(&current->node())) {
    inverted = !inverted;
    current = negation->child.get();
  }
  // The != acts as exclusive or: after two Nots, inverted is false again and the inner result
  // passes through unchanged.
  return evaluate(*current, metadata) != inverted;
}

bool evaluate(const MetadataFilter& node, const Json& metadata) {
  return std::visit(
      Overloaded{
          [&](const filter::Eq& eq) {
            const Json* value = field_value(metadata, eq.field);
            return value != nullptr && json_values_equal(*value, eq.value);
          },
          [&](const filter::Ne& ne) {
            const Json* value = field_value(metadata, ne.field);
            // Ne is the exact complement of Eq: a missing field or non-object metadata makes Eq
            // false and Ne true.
            return value == nullptr || !json_values_equal(*value, ne.value);
          },
          [&](const filter::Gte& c) {
            return compare_field(metadata, c.field, [&](double x) { return x >= c.threshold; });
          },
          [&](const filter::Lt& c) {
            return compare_field(metadata, c.field, [&](double x) { return x < c.threshold; });
          },
          [&](const filter::Gt& c) {
            return compare_field(metadata, c.field, [&](double x) { return x > c.threshold; });
          },
          [&](const filter::Lte& c) {
            return compare_field(metadata, c.field, [&](double x) { return x <= c.threshold; });
          },
          [&](const filter::In& in) {
            const Json* value = field_value(metadata, in.field);
            if (value == nullptr) return false;
            // With an empty list the loop never runs and the result is false, as for a missing
            // field.
            for (const Json& candidate : in.values) {
              if (json_values_equal(*value, candidate)) return true;
            }
            return false;
          },
          [&](const filter::Contains& contains) {
            const Json* value = field_value(metadata, contains.field);
            if (value == nullptr || !value->is_string()) return false;
            // Byte-wise substring search; an empty needle matches every string value, because
            // finding an empty view returns 0.
            return std::string_view(value->get_ref<const std::string&>()).find(contains.needle) !=
                   std::string_view::npos;
          },
          [&](const filter::And& all) {
            for (const MetadataFilter& child : all.children) {
              // Children run in order and stop at the first failure; an empty list returns true,
              // and Or below mirrors this with false.
              if (!evaluate_negated(child, metadata)) return false;
            }
            return true;
          },
          [&](const filter::Or& any) {
            for (const MetadataFilter& child : any.children) {
              if (evaluate_negated(child, metadata)) return true;
            }
            return false;
          },
          [&](const filter::Not& negation) { return !evaluate_negated(*negation.child, metadata); },
      },
      node.node());
}

}  // namespace

double json_number_as_double(const Json& value) {
  // Large integers round: 9007199254740993 (2^53+1) becomes 9007199254740992.0, so numeric
  // comparisons cannot tell it from 2^53.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return value.get<double>();
}

// Recursion is bounded by the depth of the values: stored metadata and the
// values inside filters are at most kMaxMetadataDepth levels deep.
bool json_values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const bool a_float = a.is_number_float();
    const bool b_float = b.is_number_float();
    // Two floats compare as doubles, so NaN never equals NaN and -0.0 equals 0.0; a mix of integer
    // and float is always false.
    if (a_float || b_float) return a_float && b_float && a.get<double>() == b.get<double>();
    return integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their keys sorted, so equal objects list them in step.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_values_equal(*ia, *ib)) return false;
      }
      return true;
    }
    default:
      // Remaining types, such as binary values, fall back to the library's own operator==.
      return a == b;
  }
}

bool MetadataFilter::matches(const Json& metadata) const {
  // Starts through evaluate_negated so a Not at the root is stripped by the same loop.
  return evaluate_negated(*this, metadata);
}

}  // namespace vellox
