#include "errors.h"

#include <stdexcept>

#include <nanobind/nanobind.h>

namespace vellox::python {

std::string error_text(const Error& error) {
  std::string text = error.message();
  // A cause already quoted by an outer message is not repeated.
  for (const std::string& cause : error.causes()) {
    if (text.find(cause) == std::string::npos) text += ": " + cause;
  }
  return text;
}

[[noreturn]] void raise_error(const Error& error) {
  const std::string text = error_text(error);
  switch (error.kind()) {
    case ErrorKind::Dimension:
    case ErrorKind::NotFound:
      throw nanobind::value_error(text.c_str());
    case ErrorKind::InvalidArgument:
    case ErrorKind::Io:
    case ErrorKind::Corruption:
    case ErrorKind::Locked:
    case ErrorKind::Unsupported:
    case ErrorKind::Internal:
      break;
  }
  throw std::runtime_error(text);
}

}  // namespace vellox::python
