#include "vellox/hnsw/query_buffers.h"

#include <cstdio>
#include <cstdlib>

namespace vellox::hnsw {
namespace {

QueryBuffers& thread_buffers() {
  thread_local QueryBuffers buffers;
  return buffers;
}

}  // namespace

QueryBuffersLease::QueryBuffersLease() : buffers_(&thread_buffers()) {
  if (buffers_->in_use) {
    std::fprintf(stderr, "vellox: per-thread query buffers leased twice on one thread\n");
    std::abort();
  }
  buffers_->in_use = true;
}

QueryBuffersLease::~QueryBuffersLease() { buffers_->in_use = false; }

}  // namespace vellox::hnsw
