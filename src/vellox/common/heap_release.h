// Hands the C allocator's free heap pages back to the system.
#pragma once

namespace vellox {

// One-off work that allocates and frees many small blocks (decoding a
// record directory when a store opens, a large batch call) leaves free pages
// below the heap's top, which the allocator keeps for the life of the
// process (it only shrinks the heap from its top). Called once after such
// work; a no-op where the C library offers no way to do it.
void release_free_heap_pages();

}  // namespace vellox
