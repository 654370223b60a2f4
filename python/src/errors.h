// The one place where store errors become Python exceptions.
#pragma once

#include <string>

#include "vellox/common/result.h"

namespace vellox::python {

// Raises error.text() (the message and its causes), with the exception type its kind gives:
// ValueError when it concerns a dimension or something missing, otherwise
// RuntimeError.
[[noreturn]] void raise_error(const Error& error);

// Returns the value or raises its error.
template <typename T>
T value_or_raise(Result<T> result) {
  if (!result) raise_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vellox::python
