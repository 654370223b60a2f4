// Errors are values inside the core: every fallible call returns a Result<T>.
// An Error carries a stable top-level message (callers and the Python layer
// match on its text) and a chain of causes with the details, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vellox {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The stable top-level text.
  const std::string& message() const { return message_; }
  // Details below the message, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new top-level message; the old message becomes
  // the first cause.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> make_error(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status ok() { return {}; }

}  // namespace vellox

// Propagates the error of a Result-returning expression.
#define VELLOX_TRY(expr)                                             \
  do {                                                               \
    auto&& vellox_try_result_ = (expr);                              \
    if (!vellox_try_result_) {                                       \
      return std::unexpected(std::move(vellox_try_result_).error()); \
    }                                                                \
  } while (false)

#define VELLOX_CONCAT_INNER_(a, b) a##b
#define VELLOX_CONCAT_(a, b) VELLOX_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of a Result-returning expression or returns
// its error.
#define VELLOX_ASSIGN_OR_RETURN(lhs, expr) \
  VELLOX_ASSIGN_OR_RETURN_IMPL_(VELLOX_CONCAT_(vellox_result_, __LINE__), lhs, expr)
#define VELLOX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) {                                         \
    return std::unexpected(std::move(tmp).error());   \
  }                                                   \
  lhs = std::move(*tmp)
