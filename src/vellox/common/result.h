// Errors are values inside the core: every fallible call returns a Result<T>.
// An Error carries a kind, which callers branch on (the Python layer picks
// the exception type from it), a stable top-level message, and a chain of
// causes with the details, outermost first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vellox {

enum class ErrorKind : uint8_t {
  InvalidArgument,  // a value the caller can correct (non-finite vector, bad parameter)
  InvalidValue,     // a value the call does not take (k = 0, ef below k, an unknown name)
  Dimension,        // a vector or query of the wrong length
  NotFound,         // a record, node or file that does not exist
  Io,               // the file system refused an operation
  Corruption,       // stored bytes fail a check
  Locked,           // another owner holds the database
  Unsupported,      // an operation this configuration cannot do
  Internal,         // a broken invariant
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // The stable top-level text.
  const std::string& message() const { return message_; }
  // Details below the message, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by its causes, for a person to read: the OS error
  // behind a failed file operation is a cause. A cause that an outer message
  // already quotes (prefixed() keeps the wrapped text) is not repeated.
  std::string text() const {
    std::string out = message_;
    for (const std::string& cause : causes_) {
      if (out.find(cause) == std::string::npos) out += ": " + cause;
    }
    return out;
  }

  // Wraps this error under a new top-level message of the same kind; the old
  // message becomes the first cause.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  // context("{prefix}: {message}"): the wrapped text stays in the message.
  Error prefixed(std::string_view prefix) && {
    std::string outer = fmt::format("{}: {}", prefix, message_);
    return std::move(*this).context(std::move(outer));
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

// A value or the error that prevented it. Dropping one unread is a compile
// error (-Werror): a failure nobody looked at is a failure lost. Where a
// caller really does not care, it says so with (void) and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // The results of and_then, transform and the other monadic calls.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <typename... Args>
std::unexpected<Error> make_error(ErrorKind kind, fmt::format_string<Args...> format,
                                  Args&&... args) {
  return fail(Error(kind, fmt::format(format, std::forward<Args>(args)...)));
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
