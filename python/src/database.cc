// The VectorDatabase class: its summaries and properties.
#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"

namespace vellox::python {
namespace {

// The summary is read once inside read_store and returned by value, so the dict is filled from
// that snapshot after the store is no longer being read.
nb::dict info(const VectorDatabase& db) {
  const StoreInfo summary =
      read_store(db.inner, [](const VectorStore& store) { return store.info(); });
  nb::dict dict;
  dict["vector_count"] = summary.vector_count;
  dict["deleted_count"] = summary.deleted_count;
  dict["dimensions"] = summary.dimensions;
  dict["metric"] = nb::str(std::string(metric_name(summary.metric)).c_str());
  dict["frozen_segment_count"] = summary.frozen_segment_count;
  dict["mutable_segment_vectors"] = summary.mutable_segment_vectors;
  dict["vector_bytes"] = summary.vector_bytes;
  dict["graph_bytes"] = summary.graph_bytes;
  dict["total_memory_bytes"] = summary.total_memory_bytes;
  dict["wal_entries"] = summary.wal_entries;
  dict["is_persistent"] = summary.is_persistent;
  dict["hnsw_m"] = summary.hnsw_m;
  dict["hnsw_ef_construction"] = summary.hnsw_ef_construction;
  dict["hnsw_ef_search"] = summary.hnsw_ef_search;
  dict["quantization"] = summary.quantization;
  dict["segment_capacity"] = summary.segment_capacity;
  return dict;
}

nb::dict stats(const VectorDatabase& db) {
  // Only the record count comes from the store; dimensions and path are read from the wrapper's
  // own fields.
  const size_t count = read_store(db.inner, [](const VectorStore& store) { return store.len(); });
  nb::dict dict;
  dict["dimensions"] = db.dimensions;
  dict["count"] = count;
  // The path is passed with its explicit size, so the whole std::string is used rather than
  // stopping at a null byte.
  dict["path"] = nb::str(db.path.data(), db.path.size());
  return dict;
}

// The database holds the embedding function, which may refer back to the
// database; taking part in garbage collection lets such cycles be freed.
int traverse(PyObject* self, visitproc visit, void* arg) {
  // The instance holds a reference to its heap type, which the collector must be shown as well.
  Py_VISIT(Py_TYPE(self));
  // Until the C++ object is constructed there is no embedding_fn to visit.
  if (!nb::inst_ready(self)) return 0;
  const VectorDatabase* db = nb::inst_ptr<VectorDatabase>(self);
  Py_VISIT(db->embedding_fn.ptr());
  return 0;
}

int clear(PyObject* self) {
  // Dropping the reference to the embedding function is what breaks a cycle that runs back through
  // it to this database.
  nb::inst_ptr<VectorDatabase>(self)->embedding_fn = nb::none();
  return 0;
}

// The public Py_IsFinalizing exists from Python 3.13; older interpreters only offer the
// underscored form.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The table ends with the {0, nullptr} entry that marks its end.
PyType_Slot gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(clear)},
                          {0, nullptr}};

}  // namespace

VectorDatabase::~VectorDatabase() {
  // Databases still open when the interpreter finalizes were closed by the
  // exit hook (exit_close.h); a forked child's belong to its parent.
  if (!inner || !is_persistent || inner->used_after_fork() || interpreter_finalizing()) return;
  // The warning may not replace an exception being raised while this object
  // is released.
  nb::error_scope scope;
  // The wrapper's flag alone is not enough: the warning is raised only while the store itself
  // still reports persistent files.
  const bool owns_files =
      read_store(inner, [](const VectorStore& store) { return store.is_persistent(); });
  if (!owns_files) return;
  // A non-zero return means warning filters turned the warning into an exception, which cannot
  // leave a destructor and so is reported as unraisable.
  if (PyErr_WarnFormat(PyExc_ResourceWarning, 1, "unclosed vellox database '%s'", path.c_str()) !=
      0) {
    PyErr_WriteUnraisable(nullptr);
  }
}

DatabaseClass register_database(nb::module_& module) {
  // The collector slots and weak-reference support are attached when the type is created.
  DatabaseClass cls(module, "VectorDatabase", nb::type_slots(gc_slots), nb::is_weak_referenceable(),
                    "High-performance embedded vector database.\n\n"
                    "HNSW indexing, SQ8 quantization, filtered search and automatic "
                    "persistence. Use it as a context manager: leaving the block "
                    "flushes it.");
  cls.def("info", &info, "Summary of the store: counts, sizes and settings.")
      .def("stats", &stats, "Dimensions, record count and path.")
      .def_prop_rw(
          "ef_search",
          [](const VectorDatabase& db) {
            return read_store(db.inner, [](const VectorStore& store) { return store.ef_search(); });
          },
          [](VectorDatabase& db, nb::handle value) {
            // Deleting the attribute reaches the setter with no value, which is refused here.
            if (!value.is_valid()) throw nb::type_error("can't delete attribute");
            // Conversion errors such as TypeError or OverflowError are raised here, before
            // write_store is called, so the store only ever sees a valid value.
            const uint64_t ef = require_u64(value, {"ef_search", "value"});
            write_store(db.inner, [&](VectorStore& store) { store.set_ef_search(ef); });
          },
          "Default search beam width; 0 makes every search use k.")
      .def_prop_ro("dimensions", [](const VectorDatabase& db) { return db.dimensions; })
      .def_prop_ro("is_multi_vector", [](const VectorDatabase& db) { return db.is_multi_vector; })
      .def_prop_ro("embedding_fn", [](const VectorDatabase& db) { return db.embedding_fn; });
  return cls;
}

}  // namespace vellox::python
