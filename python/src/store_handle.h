// The store behind its read-write lock. A database and its iterators share
// one handle, so the store lives as long as the last of them.
//
// Lock order: the interpreter lock is never held while waiting for the store
// lock, and the store lock is never held while waiting for the interpreter
// lock. read_store and write_store are the only ways to reach the store: they
// release the interpreter lock before taking the store lock and take it back
// only after the store lock is released, so a long batch write never stops
// the other Python threads and no call site can get the order wrong.
//
// A handle belongs to the process that opened it. A forked child inherits
// the parent's lock and log end but not its threads: writing there would
// overwrite the parent's acknowledged entries, and closing would wait for
// threads that do not exist. So in another process every call raises, and
// the handle's destructor leaks the store rather than flush, unlock or join
// anything that belongs to the parent.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "vellox/store/vector_store.h"

namespace vellox::python {

struct StoreHandle {
  explicit StoreHandle(VectorStore initial)
      : store(std::make_unique<VectorStore>(std::move(initial))) {}
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  ~StoreHandle() {
    if (used_after_fork()) static_cast<void>(store.release());
  }

  bool used_after_fork() const { return ::getpid() != owner; }

  const pid_t owner = ::getpid();
  std::shared_mutex mutex;
  std::unique_ptr<VectorStore> store;  // GUARDED_BY(mutex); never null
};

using SharedStore = std::shared_ptr<StoreHandle>;

namespace detail {

// Python objects are neither built nor released while the interpreter lock
// is given up, so nothing that owns one may come out of the locked section.
template <typename Result>
constexpr bool kHoldsNoPythonObject =
    !std::is_base_of_v<nanobind::handle, std::remove_cvref_t<Result>>;

// Raises RuntimeError when the handle belongs to another process.
inline void require_owner(const StoreHandle& handle) {
  if (handle.used_after_fork()) throw std::runtime_error("Database handle used after fork");
}

}  // namespace detail

// Runs fn(store) under the shared lock, with the interpreter lock released.
// REQUIRES: the calling thread holds the interpreter lock. fn works on C++
// values only (converted before the call, built into Python objects after
// it): it must not create, copy, read or drop a Python object, nor raise a
// Python error.
template <typename Fn>
auto read_store(const SharedStore& handle, Fn&& fn) {
  using Result = std::invoke_result_t<Fn&, const VectorStore&>;
  static_assert(detail::kHoldsNoPythonObject<Result>);
  detail::require_owner(*handle);
  // Declared first, so destroyed last: the store lock is released before
  // the interpreter lock is waited for.
  nanobind::gil_scoped_release release;
  std::shared_lock lock(handle->mutex);
  return fn(std::as_const(*handle->store));
}

// Runs fn(store) under the exclusive lock, with the interpreter lock
// released. Same requirements as read_store.
template <typename Fn>
auto write_store(const SharedStore& handle, Fn&& fn) {
  using Result = std::invoke_result_t<Fn&, VectorStore&>;
  static_assert(detail::kHoldsNoPythonObject<Result>);
  detail::require_owner(*handle);
  nanobind::gil_scoped_release release;
  std::unique_lock lock(handle->mutex);
  return fn(*handle->store);
}

}  // namespace vellox::python
