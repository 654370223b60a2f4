// Asks for a byte range to be brought into cache ahead of use. Graph walks
// jump between records that are rarely cached; fetching a whole record
// (neighbour list and vector) before it is scored hides most of that latency.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellox {

// Every cache line that holds a byte of [start, start + bytes).
inline void prefetch_range(const std::byte* start, size_t bytes) {
  if (bytes == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(start) + bytes - 1;
  for (uintptr_t line = first; line <= last; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
    // A loop of prefetches has no effect the compiler must keep: GCC 12 at
    // -O2 and above deletes it, and with it the prefetches inlined around it
    // (the graph search lost every one). The empty statement, which takes
    // the address, is an effect it must keep; it emits no instruction.
    asm volatile("" : : "r"(line));
  }
}

}  // namespace vellox
