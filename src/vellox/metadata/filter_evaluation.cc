// Answering a filter from the metadata index. Every answer is either exact
// or a superset marked for confirmation; a filter the index cannot narrow
// gets no answer and the caller tests records one by one.
//
// An empty answer is always exact. For a scalar the index knows which slots
// hold it whenever the value's kind is the field's kind (or the field was
// never indexed, so no record holds a scalar there), so equality on a value
// no record holds is the exact empty set, not "unknown".
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vellox/metadata/metadata_filter.h"
#include "vellox/metadata/metadata_index.h"

namespace vellox {
namespace {

using Answer = std::optional<FilterCandidates>;

FilterCandidates exact(Bitmap slots) { return {std::move(slots), true}; }

Answer equality(const MetadataIndex& index, const std::string& field, const Json& value) {
  if (!value.is_boolean() && !value.is_number() && !value.is_string()) return std::nullopt;
  const FieldIndex* found = index.get(field);
  if (found == nullptr) return exact(Bitmap());
  if (value.is_boolean()) {
    const auto* booleans = std::get_if<BooleanIndex>(found);
    if (booleans == nullptr) return std::nullopt;
    return exact(booleans->docs(value.get<bool>()));
  }
  if (value.is_number()) {
    const auto* numbers = std::get_if<NumericIndex>(found);
    if (numbers == nullptr) return std::nullopt;
    auto slots = numbers->get_eq(value);
    if (!slots) return std::nullopt;
    return exact(std::move(*slots));
  }
  const auto* keywords = std::get_if<KeywordIndex>(found);
  if (keywords == nullptr) return std::nullopt;
  const Bitmap* slots = keywords->get(value.get_ref<const std::string&>());
  return exact(slots != nullptr ? *slots : Bitmap());
}

// Numbers of another field kind are not indexed, so only a numeric field (or
// one never indexed at all) answers a comparison.
template <typename Range>
Answer comparison(const MetadataIndex& index, const std::string& field, double threshold,
                  Range range) {
  if (std::isnan(threshold)) return exact(Bitmap());
  const FieldIndex* found = index.get(field);
  if (found == nullptr) return exact(Bitmap());
  const auto* numbers = std::get_if<NumericIndex>(found);
  if (numbers == nullptr) return std::nullopt;
  return exact(range(*numbers));
}

Answer evaluate(const MetadataFilter& filter, const MetadataIndex& index);

Answer conjunction(const filter::And& all, const MetadataIndex& index) {
  std::optional<Bitmap> slots;
  bool is_exact = true;
  for (const MetadataFilter& child : all.children) {
    Answer answer = evaluate(child, index);
    if (!answer) {
      // The other children still narrow the set down; the slots they leave
      // are confirmed against this one by the caller.
      is_exact = false;
      continue;
    }
    is_exact = is_exact && answer->exact;
    if (!slots) {
      slots = std::move(answer->slots);
    } else {
      *slots &= answer->slots;
    }
    if (slots->isEmpty()) return exact(Bitmap());
  }
  if (!slots) return std::nullopt;
  return FilterCandidates{std::move(*slots), is_exact};
}

// The union of the answers; `answers` holds one answer per alternative.
Answer unite(std::vector<FilterCandidates> answers) {
  bool is_exact = true;
  std::vector<const Bitmap*> parts;
  parts.reserve(answers.size());
  for (const FilterCandidates& answer : answers) {
    is_exact = is_exact && answer.exact;
    parts.push_back(&answer.slots);
  }
  if (parts.empty()) return exact(Bitmap());
  Bitmap slots = parts.size() == 1 ? std::move(answers.front().slots)
                                   : Bitmap::fastunion(parts.size(), parts.data());
  if (slots.isEmpty()) return exact(Bitmap());
  return FilterCandidates{std::move(slots), is_exact};
}

Answer evaluate(const MetadataFilter& filter, const MetadataIndex& index) {
  using filter::Gt;
  using filter::Gte;
  using filter::Lt;
  using filter::Lte;
  const MetadataFilter::Node& node = filter.node();
  if (const auto* eq = std::get_if<filter::Eq>(&node)) return equality(index, eq->field, eq->value);
  if (const auto* c = std::get_if<Gte>(&node)) {
    return comparison(index, c->field, c->threshold, [&](const NumericIndex& n) {
      return n.get_range(c->threshold, std::numeric_limits<double>::max());
    });
  }
  if (const auto* c = std::get_if<Lte>(&node)) {
    return comparison(index, c->field, c->threshold, [&](const NumericIndex& n) {
      return n.get_range(std::numeric_limits<double>::lowest(), c->threshold);
    });
  }
  if (const auto* c = std::get_if<Lt>(&node)) {
    return comparison(index, c->field, c->threshold,
                      [&](const NumericIndex& n) { return n.less_than(c->threshold); });
  }
  if (const auto* c = std::get_if<Gt>(&node)) {
    return comparison(index, c->field, c->threshold,
                      [&](const NumericIndex& n) { return n.greater_than(c->threshold); });
  }
  if (const auto* in = std::get_if<filter::In>(&node)) {
    // A value the index cannot answer (null, a list, another kind) may still
    // be held by records, so the whole list is then left to the predicate.
    std::vector<FilterCandidates> answers;
    answers.reserve(in->values.size());
    for (const Json& value : in->values) {
      Answer answer = equality(index, in->field, value);
      if (!answer) return std::nullopt;
      answers.push_back(std::move(*answer));
    }
    return unite(std::move(answers));
  }
  if (const auto* all = std::get_if<filter::And>(&node)) return conjunction(*all, index);
  if (const auto* any = std::get_if<filter::Or>(&node)) {
    std::vector<FilterCandidates> answers;
    answers.reserve(any->children.size());
    for (const MetadataFilter& child : any->children) {
      Answer answer = evaluate(child, index);
      if (!answer) return std::nullopt;
      answers.push_back(std::move(*answer));
    }
    return unite(std::move(answers));
  }
  // Ne, Contains and Not select records by what they lack, which postings
  // cannot list.
  return std::nullopt;
}

}  // namespace

std::optional<FilterCandidates> MetadataFilter::evaluate_candidates(
    const MetadataIndex& index) const {
  return evaluate(*this, index);
}

std::optional<Bitmap> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
  auto answer = evaluate(*this, index);
  if (!answer || !answer->exact) return std::nullopt;
  return std::move(answer->slots);
}

}  // namespace vellox
