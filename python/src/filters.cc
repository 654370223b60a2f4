// The filter language's parser. A filter dict's items are read in the
// dict's own order and each gives conditions that are combined with AND:
//   "$and": [filter, ...]   every filter holds
//   "$or":  [filter, ...]   some filter holds
//   "$not": filter          the filter does not hold
//   field: {op: operand, ...}   one condition per operator
//   field: value            equality
// A key starting with "$" names an operator, never a field.
// A dict that mixes "$and", "$or" or "$not" with other keys keeps every one
// of them: a sibling key never silently drops out of a filter.
//
// Parsing recurses once per nested dict or list and refuses nesting deeper
// than kMaxMetadataDepth, so a hostile filter (or one that contains itself)
// cannot exhaust the stack here or in the evaluators. A dict or list that
// appears several times is parsed once per appearance, so a shallow filter
// that shares one list at every level would unfold into billions of nodes:
// every dict, condition and operand value spends one unit of a budget of
// kMaxFilterNodes, which bounds the work done before such a filter is
// refused.
#include "filters.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "conversions.h"
#include "vellox/common/json.h"

namespace vellox::python {
namespace {

using filter::And;
using filter::Contains;
using filter::Eq;
using filter::Gt;
using filter::Gte;
using filter::In;
using filter::Lt;
using filter::Lte;
using filter::Ne;
using filter::Or;

void check_depth(size_t depth) {
  if (depth > kMaxMetadataDepth) {
    throw nb::value_error(
        fmt::format("Filter nesting depth exceeds maximum {}", kMaxMetadataDepth).c_str());
  }
}

[[noreturn]] void raise_not_convertible(PyObject* obj, const char* target) {
  throw nb::type_error(
      fmt::format("'{}' object cannot be converted to '{}'", Py_TYPE(obj)->tp_name, target)
          .c_str());
}

// A list of our own holding the items: conversions of operands can run user
// code (__index__, __float__) that changes the caller's dicts and lists, so
// every walk reads a snapshot whose references keep the items alive.
nb::object dict_items(PyObject* dict) {
  nb::object items = nb::steal(PyDict_Items(dict));
  if (!items.is_valid()) throw nb::python_error();
  return items;
}

nb::object list_copy(PyObject* list) {
  nb::object copy = nb::steal(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
  if (!copy.is_valid()) throw nb::python_error();
  return copy;
}

ConversionBudget filter_budget() {
  return ConversionBudget(kMaxFilterNodes,
                          fmt::format("Filter node count exceeds maximum {}", kMaxFilterNodes));
}

MetadataFilter parse_dict(PyObject* dict, size_t depth, ConversionBudget& budget);

// "$and" and "$or": a list (at depth) of filter dicts (one level deeper).
std::vector<MetadataFilter> parse_filter_list(PyObject* value, size_t depth, const char* not_list,
                                              const char* not_dict, ConversionBudget& budget) {
  if (!PyList_Check(value)) throw nb::value_error(not_list);
  check_depth(depth);
  const nb::object elements = list_copy(value);
  std::vector<MetadataFilter> children;
  children.reserve(static_cast<size_t>(PyList_GET_SIZE(elements.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
    PyObject* element = PyList_GET_ITEM(elements.ptr(), i);
    if (!PyDict_Check(element)) throw nb::value_error(not_dict);
    children.push_back(parse_dict(element, depth + 1, budget));
  }
  return children;
}

double parse_threshold(PyObject* operand) {
  const double value = PyFloat_AsDouble(operand);
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::vector<Json> parse_values(PyObject* operand, ConversionBudget& budget) {
  if (!PyList_Check(operand)) raise_not_convertible(operand, "list");
  const nb::object elements = list_copy(operand);
  std::vector<Json> values;
  values.reserve(static_cast<size_t>(PyList_GET_SIZE(elements.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
    values.push_back(pyobject_to_json(PyList_GET_ITEM(elements.ptr(), i), budget));
  }
  return values;
}

// One condition per operator of `field: {op: operand, ...}`.
void parse_operators(const std::string& field, PyObject* operators, size_t depth,
                     std::vector<MetadataFilter>& conditions, ConversionBudget& budget) {
  check_depth(depth);
  const nb::object items = dict_items(operators);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    const std::string op = dict_key(PyTuple_GET_ITEM(pair, 0));
    PyObject* operand = PyTuple_GET_ITEM(pair, 1);
    budget.spend();
    if (op == "$eq") {
      conditions.push_back(Eq{field, pyobject_to_json(operand, budget)});
    } else if (op == "$ne") {
      conditions.push_back(Ne{field, pyobject_to_json(operand, budget)});
    } else if (op == "$gt") {
      conditions.push_back(Gt{field, parse_threshold(operand)});
    } else if (op == "$gte") {
      conditions.push_back(Gte{field, parse_threshold(operand)});
    } else if (op == "$lt") {
      conditions.push_back(Lt{field, parse_threshold(operand)});
    } else if (op == "$lte") {
      conditions.push_back(Lte{field, parse_threshold(operand)});
    } else if (op == "$in") {
      conditions.push_back(In{field, parse_values(operand, budget)});
    } else if (op == "$contains") {
      if (!PyUnicode_Check(operand)) raise_not_convertible(operand, "str");
      conditions.push_back(Contains{field, dict_key(operand)});
    } else {
      throw nb::value_error(fmt::format("Unknown filter operator: {}", op).c_str());
    }
  }
}

MetadataFilter parse_dict(PyObject* dict, size_t depth, ConversionBudget& budget) {
  check_depth(depth);
  budget.spend();
  const nb::object items = dict_items(dict);
  std::vector<MetadataFilter> conditions;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    const std::string key = dict_key(PyTuple_GET_ITEM(pair, 0));
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (key == "$and") {
      conditions.push_back(
          And{parse_filter_list(value, depth + 1, "$and must be an array of filters",
                                "Each $and element must be a dict", budget)});
    } else if (key == "$or") {
      conditions.push_back(Or{parse_filter_list(value, depth + 1, "$or must be an array of filters",
                                                "Each $or element must be a dict", budget)});
    } else if (key == "$not") {
      if (!PyDict_Check(value)) throw nb::value_error("$not must be a filter dict");
      conditions.push_back(MetadataFilter::negate(parse_dict(value, depth + 1, budget)));
    } else if (key.starts_with('$')) {
      // A misspelled "$or" read as a field name would match nothing, and a
      // delete_by_filter would quietly delete nothing.
      throw nb::value_error(fmt::format("Unknown filter operator: {}", key).c_str());
    } else if (PyDict_Check(value)) {
      parse_operators(key, value, depth + 1, conditions, budget);
    } else {
      conditions.push_back(Eq{key, pyobject_to_json(value, budget)});
    }
  }
  if (conditions.size() == 1) return std::move(conditions.front());
  return And{std::move(conditions)};
}

}  // namespace

MetadataFilter parse_filter(nb::handle filter) {
  ConversionBudget budget = filter_budget();
  return parse_dict(filter.ptr(), 1, budget);
}

std::optional<MetadataFilter> optional_filter(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  if (!PyDict_Check(obj.ptr())) raise_type_error(name, "dict", obj);
  return parse_filter(obj);
}

}  // namespace vellox::python
