#include "errors.h"

#include <stdexcept>

#include <nanobind/nanobind.h>

namespace vellox::python {

[[noreturn]] void raise_error(const Error& error) {
  const std::string& text = error.message();
  if (text.find("dimension") != std::string::npos || text.find("not found") != std::string::npos ||
      text.find("does not exist") != std::string::npos) {
    throw nanobind::value_error(text.c_str());
  }
  throw std::runtime_error(text);
}

}  // namespace vellox::python
