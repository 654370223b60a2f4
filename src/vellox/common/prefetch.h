// Asks for a byte range, or its head, to be brought into cache ahead of use.
// Graph walks jump between records that are rarely cached; fetching a record
// before it is scored hides most of that latency.
#pragma once

#include <algorithm>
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

// How many leading lines of a scored vector are asked for by prefetch_head.
inline constexpr size_t kHeadLines = 4;

// How many bytes from the start of a range of `bytes` bytes, starting
// `offset` bytes past a cache-line boundary, lie in its first kHeadLines
// lines.
constexpr size_t head_bytes(size_t offset, size_t bytes) {
  return std::min(bytes, kHeadLines * 64 - offset % 64);
}

// The first kHeadLines cache lines of [start, start + bytes) (fewer when the
// range is shorter), for a range that is then read front to back. The
// ascending line requests start the hardware's stream prefetcher on the
// range, which brings the rest in without holding the core's line-fill
// buffers; a software prefetch of every line holds one buffer per line until
// it arrives and, with several vectors in flight, fills them all, so the
// loop then stalls on its own prefetches. Single-thread graph search,
// interleaved rounds on one graph: 384-d cosine sentence embeddings
// (116 697 nodes, 27-line records) about 10 % more queries/s than fetching
// every line, and the same with 2 or 3 lines; 128-d L2 unchanged (with
// 2 lines, about 2 % fewer).
inline void prefetch_head(const std::byte* start, size_t bytes) {
  prefetch_range(start, head_bytes(reinterpret_cast<uintptr_t>(start), bytes));
}

}  // namespace vellox
