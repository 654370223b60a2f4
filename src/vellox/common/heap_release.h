// Hands the C allocator's free heap pages back to the system.
#pragma once

namespace vellox {

// Opening a store decodes its record directory into many small blocks that
// are freed once the record table holds the records; the allocator keeps
// such pages (it only shrinks the heap from its top), so a freshly opened
// store would carry them for the life of the process. Called once after
// such one-off work; a no-op where the C library offers no way to do it.
void release_free_heap_pages();

}  // namespace vellox
