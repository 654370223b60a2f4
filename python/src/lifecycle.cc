// flush(), close(), the context manager, compact() and optimize().
#include "database.h"
#include "errors.h"

namespace vellox::python {
namespace {

// The graph of a compaction is built under the shared lock, so that searches
// keep running meanwhile; the exclusive lock is taken only to install it.
std::optional<PreparedCompaction> prepare_compaction(VectorDatabase& db, bool only_if_due) {
  return value_or_raise(read_store(
      db.inner, [&](const VectorStore& store) -> Result<std::optional<PreparedCompaction>> {
        if (only_if_due && !store.compaction_due()) return std::nullopt;
        VELLOX_ASSIGN_OR_RETURN(PreparedCompaction prepared, store.prepare_compaction());
        return prepared;
      }));
}

// A persistent store's merges are waited for under the shared lock, so that
// searches keep running; the exclusive lock is taken only to install them.
// A compaction due replaces every graph, so it stops a running merge
// instead. An in-memory store's flush saves nothing, and dropping it stops
// its merge.
void wait_for_merge(VectorDatabase& db) {
  value_or_raise(read_store(db.inner, [](const VectorStore& store) -> Status {
    if (store.is_persistent()) store.wait_for_merge();
    return ok();
  }));
}

std::optional<PreparedCompaction> prepare_flush(VectorDatabase& db) {
  auto prepared = prepare_compaction(db, true);
  if (prepared) return prepared;
  wait_for_merge(db);
  const bool merging = value_or_raise(write_store(db.inner, [](VectorStore& store) -> Result<bool> {
    return store.is_persistent() && store.merge_leftover_segments();
  }));
  if (merging) wait_for_merge(db);
  return std::nullopt;
}

void flush(VectorDatabase& db) {
  auto prepared = prepare_flush(db);
  value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.flush(std::move(prepared)); }));
}

// Flushes, then swaps the store for an empty in-memory one: dropping the
// old store closes its files and releases its lock, while this object (and
// any iterator) stays usable. The files are released even when the flush
// fails (a failed flush would fail again, and the lock would otherwise be
// held until the process exits); the flush's error is raised afterwards.
void close(VectorDatabase& db) {
  VectorStoreOptions options;
  options.dimensions = db.dimensions;
  Status flushed = ok();
  auto prepared = prepare_flush(db);
  value_or_raise(write_store(db.inner, [&](VectorStore& store) -> Status {
    flushed = store.flush(std::move(prepared));
    VELLOX_ASSIGN_OR_RETURN(VectorStore empty, VectorStore::build_with_options(options));
    VectorStore old = std::exchange(store, std::move(empty));
    return ok();
  }));
  value_or_raise(std::move(flushed));
}

size_t compact(VectorDatabase& db) {
  auto prepared = prepare_compaction(db, false);
  return value_or_raise(write_store(
      db.inner, [&](VectorStore& store) { return store.compact(std::move(*prepared)); }));
}

size_t optimize(VectorDatabase& db) {
  return value_or_raise(write_store(db.inner, [](VectorStore& store) { return store.optimize(); }));
}

}  // namespace

void register_lifecycle(DatabaseClass& cls) {
  cls.def("flush", &flush,
          "Makes every write durable in the database's files, compacting first when more "
          "than a quarter of the record slots are deleted or superseded.")
      .def("close", &close,
           "Flushes, then releases the files and their lock (also when the flush fails, whose "
           "error is raised afterwards); the object stays usable as an empty in-memory "
           "database.")
      .def("compact", &compact,
           "Removes the slots of deleted and superseded records, renumbering the live ones and "
           "rebuilding their graph; returns how many slots were removed. The files follow at "
           "the next flush.")
      .def("optimize", &optimize,
           "Compacts, then merges the graph segments into one; returns the number of vectors "
           "merged.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def(
          "__exit__",
          [](VectorDatabase& db, nb::handle, nb::handle, nb::handle) {
            flush(db);
            return false;
          },
          nb::arg("_exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none());
}

}  // namespace vellox::python
