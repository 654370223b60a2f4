// Invariant checks. A broken invariant is a bug that user input cannot reach,
// so it aborts with a message instead of returning an error.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VELLOX_CHECK(cond)                                                                  \
  do {                                                                                      \
    if (!(cond)) [[unlikely]] {                                                             \
      std::fprintf(stderr, "vellox: invariant violated at %s:%d: %s\n", __FILE__, __LINE__, \
                   #cond);                                                                  \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
