// Invariant checks. A broken invariant is a bug that user input cannot reach,
// so it aborts with a message instead of returning an error:
//
//   VELLOX_CHECK(id < len_);
//   VELLOX_CHECK(ids.size() <= max, "Too many neighbors: {} > {}", ids.size(), max);
//
// The message, when given, is formatted with {fmt} only when the check fails.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vellox::check_internal {

[[noreturn, gnu::cold]] void check_failed(const char* file, int line, const char* condition,
                                          std::string_view message);

// Cold and out of line, so that a check costs its hot path one compare.
[[gnu::cold]] inline std::string message() { return {}; }
template <typename... Args>
[[gnu::cold, gnu::noinline]] std::string message(fmt::format_string<Args...> format,
                                                 Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

}  // namespace vellox::check_internal

#define VELLOX_CHECK(cond, ...)                                                                   \
  do {                                                                                            \
    if (!(cond)) [[unlikely]] {                                                                   \
      ::vellox::check_internal::check_failed(                                                     \
          __FILE__, __LINE__, #cond, ::vellox::check_internal::message(__VA_OPT__(__VA_ARGS__))); \
    }                                                                                             \
  } while (false)
