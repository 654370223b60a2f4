// Argument checks shared by every method. A wrong Python type raises
// TypeError naming the function and the argument, in the interpreter's own
// words ("get() argument 'id' must be str, not int"); an integer that does
// not fit the target type raises the interpreter's OverflowError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace vellox::python {

namespace nb = nanobind;

// Names the argument being converted.
struct ArgName {
  const char* function;
  const char* argument;
};

[[noreturn]] void raise_type_error(ArgName name, const char* expected, nb::handle got);

std::string require_str(nb::handle obj, ArgName name);
uint64_t require_u64(nb::handle obj, ArgName name);
std::optional<uint64_t> optional_u64(nb::handle obj, ArgName name);
std::optional<std::string> optional_str(nb::handle obj, ArgName name);
std::optional<bool> optional_bool(nb::handle obj, ArgName name);
// Anything the interpreter can turn into a float (floats, ints, objects with
// __float__ or __index__).
std::optional<double> optional_float(nb::handle obj, ArgName name);
// A list, tuple or other sequence whose items are all str (a str itself is
// refused).
std::vector<std::string> require_str_sequence(nb::handle obj, ArgName name);
// A dict or None.
std::optional<nb::dict> optional_dict(nb::handle obj, ArgName name);

inline bool is_none(nb::handle obj) { return !obj.is_valid() || obj.is_none(); }

}  // namespace vellox::python
