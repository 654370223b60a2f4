// The store behind its read-write lock. A database and its iterators share
// one handle, so the store lives as long as the last of them.
//
// Lock order: the interpreter lock, then the store lock. A thread holding the
// store lock never waits for the interpreter lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "vellox/store/vector_store.h"

namespace vellox::python {

struct StoreHandle {
  explicit StoreHandle(VectorStore initial) : store(std::move(initial)) {}

  std::shared_mutex mutex;
  VectorStore store;  // GUARDED_BY(mutex)
};

using SharedStore = std::shared_ptr<StoreHandle>;

}  // namespace vellox::python

namespace vellox::python {

// Runs fn(store) under the shared lock.
template <typename Fn>
auto read_store(const SharedStore& handle, Fn&& fn) {
  std::shared_lock lock(handle->mutex);
  return fn(std::as_const(handle->store));
}

// Runs fn(store) under the exclusive lock.
template <typename Fn>
auto write_store(const SharedStore& handle, Fn&& fn) {
  std::unique_lock lock(handle->mutex);
  return fn(handle->store);
}

}  // namespace vellox::python
