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

// Element-wise conversion of a sequence of numbers; false (with no Python
// error pending) when obj is not one.
bool sequence_to_floats(nb::handle obj, Vector& out) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    return false;
  }
  nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast.is_valid()) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  out.resize(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (PyUnicode_Check(items[i])) return false;
    const double value = PyFloat_AsDouble(items[i]);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out[static_cast<size_t>(i)] = static_cast<float>(value);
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
  nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<Vector> out(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (auto array = as_float32_array(items[i], 1); array && is_contiguous_1d(*array)) {
      out[static_cast<size_t>(i)].assign(array->data(), array->data() + array->shape(0));
      continue;
    }
    if (!sequence_to_floats(items[i], out[static_cast<size_t>(i)])) return std::nullopt;
  }
  return out;
}

bool is_numpy_bool(nb::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

PyObject* interned(const char* text) {
  // Deliberately never released: the strings outlive every call.
  return PyUnicode_InternFromString(text);
}

nb::str utf8(const std::string& text) { return nb::str(text.data(), text.size()); }

}  // namespace

Json pyobject_to_json(nb::handle obj) {
  PyObject* ptr = obj.ptr();
  if (ptr == Py_None) return Json(nullptr);
  if (PyBool_Check(ptr)) return Json(ptr == Py_True);
  if (is_numpy_bool(obj)) return Json(PyObject_IsTrue(ptr) == 1);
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
  if (!PyDict_Check(ptr) && !PyList_Check(ptr)) {
    const double value = PyFloat_AsDouble(ptr);
    if (!(value == -1.0 && PyErr_Occurred())) {
      return std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    PyErr_Clear();
  }
  if (PyDict_Check(ptr)) {
    Json object = Json::object();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(ptr, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        const std::string message =
            fmt::format("'{}' object cannot be converted to 'str'", Py_TYPE(key)->tp_name);
        throw nb::type_error(message.c_str());
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) throw nb::python_error();
      object[std::string(text, static_cast<size_t>(size))] = pyobject_to_json(value);
    }
    return object;
  }
  if (PyList_Check(ptr)) {
    Json array = Json::array();
    const Py_ssize_t size = PyList_GET_SIZE(ptr);
    for (Py_ssize_t i = 0; i < size; ++i)
      array.push_back(pyobject_to_json(PyList_GET_ITEM(ptr, i)));
    return array;
  }
  const char* name = Py_TYPE(ptr)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  const std::string message = fmt::format(
      "Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict",
      name);
  throw nb::value_error(message.c_str());
}

nb::object json_to_pyobject(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return nb::none();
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
    case Json::value_t::array: {
      nb::list list;
      for (const auto& element : value) list.append(json_to_pyobject(element));
      return list;
    }
    case Json::value_t::object: {
      nb::dict dict;
      for (const auto& [key, element] : value.items()) dict[utf8(key)] = json_to_pyobject(element);
      return dict;
    }
    case Json::value_t::binary:
      break;
  }
  return nb::none();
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

std::vector<Vector> extract_batch_queries(nb::handle obj) {
  if (auto array = as_float32_array(obj, 2)) {
    if (!is_contiguous_2d(*array)) throw nb::value_error("2D array must be contiguous");
    return matrix_rows(*array);
  }
  auto rows = sequence_of_sequences(obj);
  if (!rows) throw nb::value_error("queries must be a 2D numpy array or list of lists");
  return std::move(*rows);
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

double distance_to_score(float distance, Metric metric) {
  const double d = distance;
  switch (metric) {
    case Metric::L2:
      return 1.0 / (1.0 + d);
    case Metric::Cosine:
      return 1.0 - d;
    case Metric::InnerProduct:
      return -d;
  }
  return -d;
}

nb::list results_to_py(const std::vector<SearchResult>& results, Metric metric) {
  static PyObject* const kId = interned("id");
  static PyObject* const kDistance = interned("distance");
  static PyObject* const kScore = interned("score");
  static PyObject* const kMetadata = interned("metadata");
  nb::list list;
  for (const SearchResult& result : results) {
    nb::dict dict;
    PyDict_SetItem(dict.ptr(), kId, utf8(result.id).ptr());
    PyDict_SetItem(dict.ptr(), kDistance, nb::float_(static_cast<double>(result.distance)).ptr());
    PyDict_SetItem(dict.ptr(), kScore,
                   nb::float_(distance_to_score(result.distance, metric)).ptr());
    PyDict_SetItem(dict.ptr(), kMetadata, json_to_pyobject(result.metadata).ptr());
    list.append(dict);
  }
  return list;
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

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle list) {
  std::vector<ParsedItem> items;
  const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::handle element = PyList_GET_ITEM(list.ptr(), i);
    if (!PyDict_Check(element.ptr())) {
      throw nb::value_error(fmt::format("Item at index {} must be a dict", i).c_str());
    }
    nb::dict dict = nb::borrow<nb::dict>(element);
    ParsedItem item;
    if (!dict.contains("id")) {
      throw nb::value_error(fmt::format("Item at index {} missing 'id' field", i).c_str());
    }
    item.id = require_str(dict["id"], {"set", "id"});
    if (dict.contains("document") && !dict["document"].is_none()) {
      nb::handle document = dict["document"];
      if (!PyUnicode_Check(document.ptr())) {
        throw nb::value_error(
            fmt::format("Item '{}': 'document' must be a string", item.id).c_str());
      }
      item.document = require_str(document, {"set", "document"});
    }
    if (dict.contains("vector")) {
      if (item.document) {
        throw nb::value_error(fmt::format("Item '{}': cannot have both 'vector' and 'document' - "
                                          "use one or the other",
                                          item.id)
                                  .c_str());
      }
      item.vector = require_vector(dict["vector"], {"set", "vector"});
    } else if (!item.document) {
      throw nb::value_error(
          fmt::format("Item '{}' must have either 'vector' or 'document' field", item.id).c_str());
    }
    item.metadata =
        dict.contains("metadata") ? pyobject_to_json(dict["metadata"]) : default_metadata();
    if (dict.contains("text")) {
      nb::handle text = dict["text"];
      if (!PyUnicode_Check(text.ptr())) {
        throw nb::value_error(fmt::format("Item '{}': 'text' must be a string", item.id).c_str());
      }
      item.text = require_str(text, {"set", "text"});
      if (item.metadata.is_object()) {
        if (item.metadata.contains("text")) {
          throw nb::value_error(fmt::format("Item '{}': cannot have both 'text' field and "
                                            "'metadata.text' - use one or the other",
                                            item.id)
                                    .c_str());
        }
        item.metadata["text"] = *item.text;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace vellox::python
