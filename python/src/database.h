// The Python-facing database object and the registration of its methods,
// one function per area of the API.
#pragma once

#include <cstddef>
#include <string>

#include <nanobind/nanobind.h>

#include "store_handle.h"

namespace vellox::python {

namespace nb = nanobind;

struct VectorDatabase {
  VectorDatabase() = default;
  VectorDatabase(VectorDatabase&&) noexcept = default;
  VectorDatabase& operator=(VectorDatabase&&) noexcept = default;
  // A database dropped while it still owns its files was never closed: it
  // says so with a ResourceWarning. Its files are then released as on any
  // drop (batches not yet flushed were never acknowledged).
  ~VectorDatabase();

  SharedStore inner;
  std::string path;       // as given to open()
  size_t dimensions = 0;  // decided by open(); not updated afterwards
  bool is_persistent = false;
  bool is_multi_vector = false;
  nb::object embedding_fn;  // None when absent
};

using DatabaseClass = nb::class_<VectorDatabase>;

void register_open(nb::module_& module);
DatabaseClass register_database(nb::module_& module);
void register_records(DatabaseClass& cls);
// Builds the graphs before the first search of a store that holds many
// records but none (a store loaded without its graphs, say). Only this step
// takes the lock exclusive, and it tests again once it holds it.
void ensure_index_ready(const VectorDatabase& db);
void register_search(DatabaseClass& cls);
void register_sparse(DatabaseClass& cls);
void register_iterators(nb::module_& module, DatabaseClass& cls);
void register_lifecycle(DatabaseClass& cls);
void register_edges(DatabaseClass& cls);
void register_salvage(nb::module_& module);
void register_text_search(DatabaseClass& cls);

}  // namespace vellox::python
