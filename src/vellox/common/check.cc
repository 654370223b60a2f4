/*
 * Prints a failed invariant check to standard error, with the formatted message first when one was
 * given, then aborts.
 */
#include "vellox/common/check.h"

#include <cstdio>
#include <cstdlib>

namespace vellox::check_internal {

void check_failed(const char* file, int line, const char* condition, std::string_view message) {
  if (message.empty()) {
    std::fprintf(stderr, "vellox: invariant violated at %s:%d: %s\n", file, line, condition);
  } else {
    // %.*s prints the message by its length, since a string_view need not end in a null byte.
    std::fprintf(stderr, "vellox: %.*s (invariant violated at %s:%d: %s)\n",
                 static_cast<int>(message.size()), message.data(), file, line, condition);
  }
  std::abort();
}

}  // namespace vellox::check_internal
