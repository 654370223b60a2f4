// The process-wide worker pool: parallel graph builds, parallel segment
// search and batch search all run in this one arena. Nested parallel loops
// inside it are scheduled by the pool itself (the waiting thread takes part
// in the work), so nesting never deadlocks.
#pragma once

#include <tbb/task_arena.h>

namespace vellox {

inline tbb::task_arena& worker_arena() {
  static tbb::task_arena arena;  // one slot per hardware thread
  return arena;
}

}  // namespace vellox
