/*
 * Turns Python argument objects into C++ values for the bindings. A wrong type raises a TypeError
 * naming the function, the argument, the expected type and the actual type, while errors from the
 * CPython calls themselves pass through unchanged as nb::python_error. The optional_ forms map
 * None to nullopt and otherwise check like the required forms.
 */
#include "arguments.h"

#include <fmt/format.h>

namespace vellox::python {

// For example, an int where a str is expected gives "f() argument 'k' must be str, not int", with
// the type name taken from the object's tp_name.
[[noreturn]] void raise_type_error(ArgName name, const char* expected, nb::handle got) {
  const std::string message = fmt::format("{}() argument '{}' must be {}, not {}", name.function,
                                          name.argument, expected, Py_TYPE(got.ptr())->tp_name);
  throw nb::type_error(message.c_str());
}

std::string require_str(nb::handle obj, ArgName name) {
  // PyUnicode_Check also accepts str subclasses.
  if (!PyUnicode_Check(obj.ptr())) raise_type_error(name, "str", obj);
  Py_ssize_t size = 0;
  // The explicit size keeps embedded NUL characters, and encoding fails for strings that cannot be
  // UTF-8 encoded, such as lone surrogates.
  const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (text == nullptr) throw nb::python_error();
  return std::string(text, static_cast<size_t>(size));
}

uint64_t require_u64(nb::handle obj, ArgName name) {
  // Accepts int and any object with __index__; bool is an int subclass, so True passes as 1.
  if (!PyLong_Check(obj.ptr()) && !PyIndex_Check(obj.ptr())) raise_type_error(name, "int", obj);
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // -1 converted to unsigned is also the largest uint64, so only PyErr_Occurred tells an error
  // from that value; negative ints end here with Python's OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::optional<uint64_t> optional_u64(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  return require_u64(obj, name);
}

std::optional<std::string> optional_str(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  return require_str(obj, name);
}

std::optional<bool> optional_bool(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  if (!PyBool_Check(obj.ptr())) raise_type_error(name, "bool", obj);
  // Only real bools pass: 1 or 0 are rejected by the check above.
  return obj.ptr() == Py_True;
}

std::optional<double> optional_float(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  // PyFloat_AsDouble also converts ints and objects with __float__ or __index__; only a TypeError
  // is rewritten into the named message below.
  const double value = PyFloat_AsDouble(obj.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(name, "float", obj);
    }
    throw nb::python_error();
  }
  return value;
}

std::vector<std::string> require_str_sequence(nb::handle obj, ArgName name) {
  // A str is itself a sequence of str, so it is rejected up front rather than split into
  // characters.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_type_error(name, "a sequence of str", obj);
  }
  // PySequence_Fast yields a list or tuple whose item array stays valid while fast holds its
  // reference.
  nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Checked per item so the message reports the type of the offending element.
    if (!PyUnicode_Check(items[i])) raise_type_error(name, "a sequence of str", items[i]);
    out.push_back(require_str(items[i], name));
  }
  return out;
}

std::optional<nb::dict> optional_dict(nb::handle obj, ArgName name) {
  if (is_none(obj)) return std::nullopt;
  if (!PyDict_Check(obj.ptr())) raise_type_error(name, "dict", obj);
  return nb::borrow<nb::dict>(obj);
}

}  // namespace vellox::python
