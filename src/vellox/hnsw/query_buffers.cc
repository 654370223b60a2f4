#include "vellox/hnsw/query_buffers.h"

#include <memory>

namespace vellox::hnsw {
namespace {

// The sets of one thread; the first `depth` of them are leased.
struct ThreadBuffers {
  std::vector<std::unique_ptr<QueryBuffers>> sets;
  size_t depth = 0;
};

ThreadBuffers& thread_buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

}  // namespace

QueryBuffersLease::QueryBuffersLease() {
  ThreadBuffers& own = thread_buffers();
  if (own.depth == own.sets.size()) own.sets.push_back(std::make_unique<QueryBuffers>());
  buffers_ = own.sets[own.depth++].get();
}

QueryBuffersLease::~QueryBuffersLease() { --thread_buffers().depth; }

}  // namespace vellox::hnsw
