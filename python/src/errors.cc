/*
 * Maps a store error's kind to the Python exception raised for it, with the error's full text as
 * the message.
 */
#include "errors.h"

#include <stdexcept>

#include <nanobind/nanobind.h>

namespace vellox::python {

[[noreturn]] void raise_error(const Error& error) {
  const std::string text = error.text();
  // InvalidArgument and the other kinds that break out of the switch end at the std::runtime_error
  // below, which reaches Python as RuntimeError.
  switch (error.kind()) {
    case ErrorKind::InvalidValue:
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
