// The text that names a filter exactly, for reusing what was computed for an
// equal filter. Every part is written so that operands a filter tells apart
// stay apart: strings by length and bytes, integers apart from
// floating-point numbers, and doubles in their shortest exact form (NaN
// included).
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellox/metadata/metadata_filter.h"

namespace vellox {
namespace {

// Declared ahead because append_children and the Not branch recurse into it, writing nested
// filters depth-first into the one shared buffer.
void append_key(const MetadataFilter& filter, std::string& out);

// The byte count comes first, so "ab" becomes "2:ab", and a colon, comma or bracket inside the
// text cannot run into the part that follows.
void append_text(const std::string& text, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{}:", text.size());
  out += text;
}

// Each kind opens with its own tag and numbers close with ';', so 1 gives "i1;", 1.0 gives "f1;",
// true gives "T", and null, like any kind not listed, gives "N".
void append_value(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += 's';
    append_text(value.get_ref<const std::string&>(), out);
  } else if (value.is_number_unsigned()) {
    fmt::format_to(std::back_inserter(out), "u{};", value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    fmt::format_to(std::back_inserter(out), "i{};", value.get<int64_t>());
  } else if (value.is_number_float()) {
    fmt::format_to(std::back_inserter(out), "f{};", value.get<double>());
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "T" : "F";
  } else if (value.is_array()) {
    out += '[';
    for (const Json& item : value) append_value(item, out);
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    // Each key is written length-first before its value, in the order the object iterates.
    for (auto it = value.begin(); it != value.end(); ++it) {
      append_text(it.key(), out);
      append_value(*it, out);
    }
    out += '}';
  } else {
    out += 'N';
  }
}

// A comma follows every child, so an And holding only Eq x=1 gives "and[eq1:xi1;,]" and an empty
// list gives "and[]".
void append_children(const char* op, const std::vector<MetadataFilter>& children,
                     std::string& out) {
  out += op;
  out += '[';
  for (const MetadataFilter& child : children) {
    append_key(child, out);
    out += ',';
  }
  out += ']';
}

template <typename Comparison>
void append_comparison(const char* op, const Comparison& c, std::string& out) {
  // The operator name runs straight into the field's length digits, and "lt1:x" and "lte1:x" stay
  // apart because 'e' is not a digit; the threshold follows a space.
  out += op;
  append_text(c.field, out);
  fmt::format_to(std::back_inserter(out), " {}", c.threshold);
}

void append_key(const MetadataFilter& filter, std::string& out) {
  const MetadataFilter::Node& node = filter.node();
  if (const auto* eq = std::get_if<filter::Eq>(&node)) {
    out += "eq";
    append_text(eq->field, out);
    append_value(eq->value, out);
  } else if (const auto* ne = std::get_if<filter::Ne>(&node)) {
    out += "ne";
    append_text(ne->field, out);
    append_value(ne->value, out);
  } else if (const auto* gte = std::get_if<filter::Gte>(&node)) {
    append_comparison("gte", *gte, out);
  } else if (const auto* lt = std::get_if<filter::Lt>(&node)) {
    append_comparison("lt", *lt, out);
  } else if (const auto* gt = std::get_if<filter::Gt>(&node)) {
    append_comparison("gt", *gt, out);
  } else if (const auto* lte = std::get_if<filter::Lte>(&node)) {
    append_comparison("lte", *lte, out);
  } else if (const auto* in = std::get_if<filter::In>(&node)) {
    out += "in";
    append_text(in->field, out);
    // Values are comma-terminated inside brackets, so In on x with an empty list gives "in1:x[]".
    out += '[';
    for (const Json& value : in->values) {
      append_value(value, out);
      out += ',';
    }
    out += ']';
  } else if (const auto* contains = std::get_if<filter::Contains>(&node)) {
    out += "contains";
    append_text(contains->field, out);
    append_text(contains->needle, out);
  } else if (const auto* all = std::get_if<filter::And>(&node)) {
    append_children("and", all->children, out);
  } else if (const auto* any = std::get_if<filter::Or>(&node)) {
    append_children("or", any->children, out);
  } else {
    out += "not(";
    // Every other alternative is handled above, so the node left here is Not; Not of Eq x=1 gives
    // "not(eq1:xi1;)".
    append_key(*std::get<filter::Not>(node).child, out);
    out += ')';
  }
}

}  // namespace

std::string MetadataFilter::key() const {
  // The key is rebuilt on every call and not kept.
  std::string out;
  append_key(*this, out);
  return out;
}

}  // namespace vellox
