// Asks for a byte range to be brought into cache ahead of use. Graph walks
// jump between records that are rarely cached; fetching a whole record
// (neighbour list and vector) before it is scored hides most of that latency.
#pragma once

#include <cstddef>

namespace vellox {

inline void prefetch_range(const std::byte* start, size_t bytes) {
  for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(start + offset);
}

}  // namespace vellox
