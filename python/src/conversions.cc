#include "conversions.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nanobind/ndarray.h>

namespace vellox::python {
namespace {

using FloatArray = nb::ndarray<const float, nb::device::cpu>;

// A float32 array with the given number of dimensions, taken without a copy.
std::optional<FloatArray> as_float32_array(nb::handle obj, size_t ndim) {
  if (PyUnicode_Check(obj.ptr()) || PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    return std::nullopt;
  }
  FloatArray array;
  if (!nb::try_cast(obj, array, /*convert=*/false)) return std::nullopt;
  if (array.ndim() != ndim) return std::nullopt;
  return array;
}

// The items of a sequence: the sequence itself when it is a list or a tuple,
// else a new list. Invalid (with no Python error pending) when obj is not a
// sequence.
nb::object sequence_items(nb::handle obj) {
  nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast.is_valid()) PyErr_Clear();
  return fast;
}

// Item i of `fast` as a reference of our own, or an invalid object once i
// reaches the length the sequence had when its conversion began or the one
// it has now. The conversion of an item can run user code (__float__,
// __index__, __dlpack__) that shrinks or clears the caller's list, so the
// length is read again at every step and each item is held while it is
// converted; a list that grows meanwhile is read only up to its first
// length, so the loop always ends.
nb::object item_at(nb::handle fast, Py_ssize_t i, Py_ssize_t initial_size) {
  if (i >= initial_size || i >= PySequence_Fast_GET_SIZE(fast.ptr())) return nb::object();
  return nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
}

// Element-wise conversion of a sequence of numbers; false (with no Python
// error pending) when obj is not one. A list cut short by its own elements'
// conversions gives a shorter vector, which the dimension checks refuse.
bool sequence_to_floats(nb::handle obj, Vector& out) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    return false;
  }
  const nb::object fast = sequence_items(obj);
  if (!fast.is_valid()) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0;; ++i) {
    const nb::object item = item_at(fast, i, size);
    if (!item.is_valid()) break;
    if (PyUnicode_Check(item.ptr())) return false;
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out.push_back(static_cast<float>(value));
  }
  return true;
}

bool is_contiguous_1d(const FloatArray& array) {
  return array.shape(0) <= 1 || array.stride(0) == 1;
}

bool is_contiguous_2d(const FloatArray& array) {
  const int64_t rows = static_cast<int64_t>(array.shape(0));
  const int64_t cols = static_cast<int64_t>(array.shape(1));
  if (rows == 0 || cols == 0) return true;
  const bool c_order =
      (cols == 1 || array.stride(1) == 1) && (rows == 1 || array.stride(0) == cols);
  const bool f_order =
      (rows == 1 || array.stride(0) == 1) && (cols == 1 || array.stride(1) == rows);
  return c_order || f_order;
}

// The logical rows of a contiguous 2-D array, whatever its memory order, one
// after the other. REQUIRES: the array stays exported (alive) meanwhile.
std::vector<float> copy_matrix(const FloatArray& array) {
  const size_t rows = array.shape(0);
  const size_t cols = array.shape(1);
  const int64_t row_stride = array.stride(0);
  const int64_t col_stride = array.stride(1);
  const float* base = array.data();
  std::vector<float> out(rows * cols);
  if (out.empty()) return out;
  if (col_stride == 1 && (rows == 1 || row_stride == static_cast<int64_t>(cols))) {
    std::memcpy(out.data(), base, out.size() * sizeof(float));
    return out;
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      out[r * cols + c] =
          base[static_cast<int64_t>(r) * row_stride + static_cast<int64_t>(c) * col_stride];
    }
  }
  return out;
}

// The logical rows of a contiguous 2-D array, whatever its memory order.
std::vector<Vector> matrix_rows(const FloatArray& array) {
  const size_t rows = array.shape(0);
  const size_t cols = array.shape(1);
  const int64_t row_stride = array.stride(0);
  const int64_t col_stride = array.stride(1);
  const float* base = array.data();
  std::vector<Vector> out(rows, Vector(cols));
  for (size_t r = 0; r < rows; ++r) {
    if (col_stride == 1) {
      std::memcpy(out[r].data(), base + static_cast<int64_t>(r) * row_stride, cols * sizeof(float));
      continue;
    }
    for (size_t c = 0; c < cols; ++c) {
      out[r][c] = base[static_cast<int64_t>(r) * row_stride + static_cast<int64_t>(c) * col_stride];
    }
  }
  return out;
}

std::optional<std::vector<Vector>> sequence_of_sequences(nb::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
  const nb::object fast = sequence_items(obj);
  if (!fast.is_valid()) return std::nullopt;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<Vector> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0;; ++i) {
    const nb::object item = item_at(fast, i, size);
    if (!item.is_valid()) break;
    Vector& row = out.emplace_back();
    if (auto array = as_float32_array(item, 1); array && is_contiguous_1d(*array)) {
      row.assign(array->data(), array->data() + array->shape(0));
      continue;
    }
    if (!sequence_to_floats(item, row)) return std::nullopt;
  }
  return out;
}

bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

PyObject* interned(const char* text) {
  // Deliberately never released: the strings outlive every call.
  return PyUnicode_InternFromString(text);
}

nb::str utf8(const std::string& text) { return nb::str(text.data(), text.size()); }

[[noreturn]] void raise_too_deep() {
  const std::string message =
      fmt::format("Metadata nesting depth exceeds maximum {}", kMaxMetadataDepth);
  throw nb::value_error(message.c_str());
}

// `depth` counts the dicts and lists that enclose obj. The recursion is
// bounded by kMaxMetadataDepth, which also stops a value that contains
// itself. Number conversions can run user code (__index__, __float__) that
// changes a dict or list being converted; every value is held by a
// reference of our own while it is converted, dicts are read from a
// snapshot of their items and list lengths are read again at each step.
// With a budget, each value converted spends one unit of it.
Json to_json(PyObject* ptr, size_t depth, ConversionBudget* budget) {
  if (budget != nullptr) budget->spend();
  if (ptr == Py_None) return Json(nullptr);
  if (PyBool_Check(ptr)) return Json(ptr == Py_True);
  if (is_numpy_bool(ptr)) return Json(PyObject_IsTrue(ptr) == 1);
  if (PyUnicode_Check(ptr)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(ptr, &size);
    if (text == nullptr) throw nb::python_error();
    return Json(std::string(text, static_cast<size_t>(size)));
  }
  if (PyLong_Check(ptr) || PyIndex_Check(ptr)) {
    if (nb::object index = nb::steal(PyNumber_Index(ptr)); index.is_valid()) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
        if (value >= 0) return Json(static_cast<uint64_t>(value));
        return Json(static_cast<int64_t>(value));
      }
    }
    PyErr_Clear();
  }
  const bool is_dict = PyDict_Check(ptr);
  const bool is_list = PyList_Check(ptr);
  if (!is_dict && !is_list) {
    const double value = PyFloat_AsDouble(ptr);
    if (!(value == -1.0 && PyErr_Occurred())) {
      return std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    PyErr_Clear();
  }
  if (is_dict || is_list) {
    if (depth + 1 > kMaxMetadataDepth) raise_too_deep();
  }
  if (is_dict) {
    // A new list of (key, value) tuples: nothing else can reach or change
    // it, and each tuple holds its key and value.
    const nb::object pairs = nb::steal(PyDict_Items(ptr));
    if (!pairs.is_valid()) throw nb::python_error();
    Json object = Json::object();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
      std::string key = dict_key(PyTuple_GET_ITEM(pair, 0));
      object[std::move(key)] = to_json(PyTuple_GET_ITEM(pair, 1), depth + 1, budget);
    }
    return object;
  }
  if (is_list) {
    Json array = Json::array();
    const Py_ssize_t size = PyList_GET_SIZE(ptr);
    for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(ptr); ++i) {
      const nb::object element = nb::borrow(PyList_GET_ITEM(ptr, i));
      array.push_back(to_json(element.ptr(), depth + 1, budget));
    }
    return array;
  }
  const char* name = Py_TYPE(ptr)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  const std::string message = fmt::format(
      "Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict",
      name);
  throw nb::value_error(message.c_str());
}

nb::object scalar_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return nb::bool_(value.get<bool>());
    case Json::value_t::number_unsigned: {
      const auto number = value.get<uint64_t>();
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return nb::float_(static_cast<double>(number));
      }
      return nb::int_(static_cast<int64_t>(number));
    }
    case Json::value_t::number_integer:
      return nb::int_(value.get<int64_t>());
    case Json::value_t::number_float:
      return nb::float_(value.get<double>());
    case Json::value_t::string:
      return utf8(value.get_ref<const std::string&>());
    default:
      return nb::none();
  }
}

// An empty list or dict for an array or object, else the converted scalar.
nb::object shallow_to_py(const Json& value) {
  if (value.is_array()) return nb::list();
  if (value.is_object()) return nb::dict();
  return scalar_to_py(value);
}

}  // namespace

std::string dict_key(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    const std::string message =
        fmt::format("'{}' object cannot be converted to 'str'", Py_TYPE(key)->tp_name);
    throw nb::type_error(message.c_str());
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) throw nb::python_error();
  return std::string(text, static_cast<size_t>(size));
}

Json pyobject_to_json(nb::handle obj) {
  // The caller's reference keeps obj alive; the values inside are held by
  // to_json itself.
  return to_json(obj.ptr(), 0, nullptr);
}

Json pyobject_to_json(nb::handle obj, ConversionBudget& budget) {
  return to_json(obj.ptr(), 0, &budget);
}

// Iterative, so that no stored value, however deep, can exhaust the stack.
nb::object json_to_pyobject(const Json& value) {
  nb::object root = shallow_to_py(value);
  if (!value.is_structured() || value.empty()) return root;
  struct Open {
    const Json* value;
    Json::const_iterator next;
    nb::object container;
  };
  std::vector<Open> stack;
  stack.push_back({&value, value.cbegin(), root});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    const Json::const_iterator child = top.next++;
    nb::object converted = shallow_to_py(*child);
    if (top.value->is_array()) {
      if (PyList_Append(top.container.ptr(), converted.ptr()) != 0) throw nb::python_error();
    } else {
      const nb::str key = utf8(child.key());
      if (PyDict_SetItem(top.container.ptr(), key.ptr(), converted.ptr()) != 0) {
        throw nb::python_error();
      }
    }
    // `top` is not used past this point: the push may move it.
    if (child->is_structured()) stack.push_back({&*child, child->cbegin(), std::move(converted)});
  }
  return root;
}

Vector extract_query_vector(nb::handle obj) {
  if (auto array = as_float32_array(obj, 1)) {
    if (!is_contiguous_1d(*array)) {
      throw nb::value_error("Invalid numpy array: The given array is not contiguous");
    }
    return Vector(array->data(), array->data() + array->shape(0));
  }
  Vector out;
  if (!sequence_to_floats(obj, out)) {
    throw nb::value_error("query must be a list of floats or 1D numpy array (dtype=float32)");
  }
  return out;
}

Vector require_vector(nb::handle obj, ArgName name) {
  if (auto array = as_float32_array(obj, 1); array && is_contiguous_1d(*array)) {
    return Vector(array->data(), array->data() + array->shape(0));
  }
  Vector out;
  if (!sequence_to_floats(obj, out)) raise_type_error(name, "a sequence of numbers", obj);
  return out;
}

VectorRows::VectorRows(const std::vector<Vector>& rows) {
  size_t total = 0;
  for (const Vector& row : rows) total += row.size();
  values_.reserve(total);
  starts_.reserve(rows.size() + 1);
  for (const Vector& row : rows) {
    values_.insert(values_.end(), row.begin(), row.end());
    starts_.push_back(values_.size());
  }
}

std::vector<std::span<const float>> VectorRows::row_views() const {
  std::vector<std::span<const float>> views;
  views.reserve(size());
  for (size_t i = 0; i < size(); ++i) views.push_back(row(i));
  return views;
}

VectorRows::VectorRows(std::vector<float> values, size_t rows, size_t cols)
    : values_(std::move(values)) {
  starts_.reserve(rows + 1);
  for (size_t r = 1; r <= rows; ++r) starts_.push_back(r * cols);
}

VectorRows require_vectors(nb::handle obj, ArgName name) {
  if (auto array = as_float32_array(obj, 2); array && is_contiguous_2d(*array)) {
    // Copied while `array` keeps the export alive; another thread may still
    // write into the memory meanwhile, but only the copy is checked and
    // stored.
    return VectorRows(copy_matrix(*array), array->shape(0), array->shape(1));
  }
  auto rows = sequence_of_sequences(obj);
  if (!rows) raise_type_error(name, "a sequence of sequences of numbers", obj);
  return VectorRows(std::move(*rows));
}

VectorRows extract_batch_queries(nb::handle obj) {
  if (auto array = as_float32_array(obj, 2)) {
    if (!is_contiguous_2d(*array)) throw nb::value_error("2D array must be contiguous");
    return VectorRows(copy_matrix(*array), array->shape(0), array->shape(1));
  }
  auto rows = sequence_of_sequences(obj);
  if (!rows) throw nb::value_error("queries must be a 2D numpy array or list of lists");
  return VectorRows(*rows);
}

VectorRows extract_multi_vector_query(nb::handle obj) {
  if (auto array = as_float32_array(obj, 2)) {
    const size_t rows = array->shape(0);
    const size_t cols = array->shape(1);
    const bool c_order = rows == 0 || cols == 0 ||
                         ((cols == 1 || array->stride(1) == 1) &&
                          (rows == 1 || array->stride(0) == static_cast<int64_t>(cols)));
    if (!c_order) throw nb::value_error("2D array must be contiguous");
    return VectorRows(copy_matrix(*array), rows, cols);
  }
  // Only a list of token rows: an array of another type or shape is refused
  // rather than converted row by row.
  std::optional<std::vector<Vector>> rows;
  if (PyList_Check(obj.ptr())) rows = sequence_of_sequences(obj);
  if (!rows) throw nb::value_error("multi-vector query must be a 2D numpy array or list of lists");
  return VectorRows(*rows);
}

std::vector<Vector> call_embedding_fn(nb::handle fn, const std::vector<std::string>& texts) {
  nb::list arguments;
  for (const auto& text : texts) arguments.append(utf8(text));
  nb::object returned = fn(arguments);
  if (auto array = as_float32_array(returned, 2)) {
    if (array->shape(0) != texts.size()) {
      const std::string message = fmt::format("embedding_fn returned {} vectors for {} documents",
                                              array->shape(0), texts.size());
      throw nb::value_error(message.c_str());
    }
    if (!is_contiguous_2d(*array))
      throw nb::value_error("embedding_fn returned non-contiguous array");
    return matrix_rows(*array);
  }
  auto rows = sequence_of_sequences(returned);
  if (!rows) {
    throw nb::value_error("embedding_fn must return a 2D numpy array or list of lists of floats");
  }
  if (rows->size() != texts.size()) {
    const std::string message = fmt::format("embedding_fn returned {} vectors for {} documents",
                                            rows->size(), texts.size());
    throw nb::value_error(message.c_str());
  }
  return std::move(*rows);
}

CollectorPause::CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
  resume_ = PyGC_Disable() != 0;
#endif
}

CollectorPause::~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
  if (resume_) PyGC_Enable();
#endif
}

namespace {

// Puts a new reference under `key`, giving it up whether or not that works.
void set_new_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) throw nb::python_error();
  const int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (status != 0) throw nb::python_error();
}

// A list of `size` empty places, to be filled with PyList_SET_ITEM.
nb::list new_list(size_t size) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (list == nullptr) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

}  // namespace

nb::list results_to_py(const std::vector<SearchResult>& results) {
  static PyObject* const kId = interned("id");
  static PyObject* const kDistance = interned("distance");
  static PyObject* const kScore = interned("score");
  static PyObject* const kMetadata = interned("metadata");
  nb::list list = new_list(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& result = results[i];
    PyObject* dict = PyDict_New();
    if (dict == nullptr) throw nb::python_error();
    // Owned by the list from here on, so an error below releases it.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), dict);
    set_new_item(
        dict, kId,
        PyUnicode_FromStringAndSize(result.id.data(), static_cast<Py_ssize_t>(result.id.size())));
    set_new_item(dict, kDistance, PyFloat_FromDouble(static_cast<double>(result.distance)));
    set_new_item(dict, kScore, PyFloat_FromDouble(result.score));
    set_new_item(
        dict, kMetadata,
        result.metadata ? json_to_pyobject(*result.metadata).release().ptr() : PyDict_New());
  }
  return list;
}

nb::list result_lists_to_py(std::span<const std::vector<SearchResult>* const> lists) {
  const CollectorPause pause;
  nb::list out = new_list(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    results_to_py(*lists[i]).release().ptr());
  }
  return out;
}

nb::dict record_to_py(const std::string& id, const Vector& vector, const Json& metadata) {
  nb::list values;
  for (float x : vector) values.append(nb::float_(static_cast<double>(x)));
  nb::dict dict;
  dict["id"] = utf8(id);
  dict["vector"] = values;
  dict["metadata"] = json_to_pyobject(metadata);
  return dict;
}

namespace {

// The fields of one item dict, each held by a reference of our own (invalid
// when the key is absent): converting one field can run user code that
// changes the dict.
struct ItemFields {
  nb::object id, document, vector, metadata, text;
};

nb::object dict_field(nb::handle dict, const char* key) {
  const nb::str name(key);
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
  return value != nullptr ? nb::borrow(value) : nb::object();
}

ItemFields item_fields(nb::handle dict) {
  return {dict_field(dict, "id"), dict_field(dict, "document"), dict_field(dict, "vector"),
          dict_field(dict, "metadata"), dict_field(dict, "text")};
}

}  // namespace

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle list) {
  std::vector<ParsedItem> items;
  const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
  items.reserve(static_cast<size_t>(size));
  // The conversions below can run user code that shrinks the list: its
  // length is read again at each step and each item is held meanwhile.
  for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(list.ptr()); ++i) {
    const nb::object element = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    if (!PyDict_Check(element.ptr())) {
      throw nb::value_error(fmt::format("Item at index {} must be a dict", i).c_str());
    }
    const ItemFields fields = item_fields(element);
    ParsedItem item;
    if (!fields.id.is_valid()) {
      throw nb::value_error(fmt::format("Item at index {} missing 'id' field", i).c_str());
    }
    item.id = require_str(fields.id, {"set", "id"});
    if (fields.document.is_valid() && !fields.document.is_none()) {
      if (!PyUnicode_Check(fields.document.ptr())) {
        throw nb::value_error(
            fmt::format("Item '{}': 'document' must be a string", item.id).c_str());
      }
      item.document = require_str(fields.document, {"set", "document"});
    }
    if (fields.vector.is_valid()) {
      if (item.document) {
        throw nb::value_error(fmt::format("Item '{}': cannot have both 'vector' and 'document' - "
                                          "use one or the other",
                                          item.id)
                                  .c_str());
      }
      item.vector = require_vector(fields.vector, {"set", "vector"});
    } else if (!item.document) {
      throw nb::value_error(
          fmt::format("Item '{}' must have either 'vector' or 'document' field", item.id).c_str());
    }
    item.metadata =
        fields.metadata.is_valid() ? pyobject_to_json(fields.metadata) : default_metadata();
    if (fields.text.is_valid()) {
      if (!PyUnicode_Check(fields.text.ptr())) {
        throw nb::value_error(fmt::format("Item '{}': 'text' must be a string", item.id).c_str());
      }
      item.text = require_str(fields.text, {"set", "text"});
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace vellox::python
