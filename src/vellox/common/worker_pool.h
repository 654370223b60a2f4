// The process-wide worker pools.
//
// worker_arena(): parallel graph builds of callers, parallel segment search
// and batch search. Nested parallel loops inside it are scheduled by the
// pool itself (the waiting thread takes part in the work), so nesting never
// deadlocks.
//
// merge_arena(): the graph builds of background merges. A thread waiting for
// its own loop takes part only in work of its own arena, so a caller never
// ends up running a merge's build; at low priority, the pool's threads serve
// callers' work first and merges with what is left.
#pragma once

#include <tbb/task_arena.h>

namespace vellox {

inline tbb::task_arena& worker_arena() {
  static tbb::task_arena arena;  // one slot per hardware thread
  return arena;
}

inline tbb::task_arena& merge_arena() {
  static tbb::task_arena arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
  return arena;
}

}  // namespace vellox
