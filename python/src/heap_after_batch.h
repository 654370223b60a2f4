// Large batch calls hand the allocator's free heap pages back once they are
// done: a call that wrote or returned many records freed as many small
// blocks, and the allocator would keep their pages for the life of the
// process.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "vellox/common/heap_release.h"

namespace vellox::python {

inline constexpr size_t kLargeBatchItems = 16384;

// Call once everything the batch allocated is freed. Runs without the
// interpreter lock; about half a millisecond after a 10 000-query batch.
inline void release_heap_after_batch(size_t items) {
  if (items < kLargeBatchItems) return;
  nanobind::gil_scoped_release release;
  release_free_heap_pages();
}

}  // namespace vellox::python
