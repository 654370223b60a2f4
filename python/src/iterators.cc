// Lazy iteration over a snapshot of the live ids. Each step takes the shared
// store lock once and skips ids deleted since the snapshot; iterators keep
// the store alive through their own handle.
//
// The step mutex is taken inside the store's locked section, that is with
// the interpreter lock released, and given up before the element becomes a
// Python object: a thread waiting for the next element never blocks the
// interpreter, and the thread that holds the step never waits for it.
#include <mutex>

#include "conversions.h"
#include "database.h"

namespace vellox::python {
namespace {

struct IteratorState {
  std::vector<std::string> ids;
  SharedStore inner;
  size_t index = 0;
  std::mutex step_mutex;  // guards index: one element per __next__, whatever the thread

  explicit IteratorState(const SharedStore& handle)
      : ids(read_store(handle, [](const VectorStore& store) { return store.ids(); })),
        inner(handle) {}
};

struct VectorDatabaseIterator : IteratorState {
  using IteratorState::IteratorState;
};
struct VectorDatabaseIdIterator : IteratorState {
  using IteratorState::IteratorState;
};

nb::object next_record(VectorDatabaseIterator& it) {
  std::optional<std::pair<std::string, std::pair<Vector, Json>>> found;
  read_store(it.inner, [&](const VectorStore& store) {
    std::lock_guard step(it.step_mutex);
    while (it.index < it.ids.size()) {
      const std::string& id = it.ids[it.index++];
      if (auto record = store.get(id)) {
        found.emplace(id, std::move(*record));
        return;
      }
    }
  });
  if (!found) throw nb::stop_iteration();
  return record_to_py(found->first, found->second.first, found->second.second);
}

nb::object next_id(VectorDatabaseIdIterator& it) {
  std::optional<std::string> found;
  read_store(it.inner, [&](const VectorStore& store) {
    std::lock_guard step(it.step_mutex);
    while (it.index < it.ids.size()) {
      const std::string& id = it.ids[it.index++];
      if (store.contains(id)) {
        found = id;
        return;
      }
    }
  });
  if (!found) throw nb::stop_iteration();
  return nb::str(found->data(), found->size());
}

nb::list items(const VectorDatabase& db) {
  const std::vector<Record> records =
      read_store(db.inner, [](const VectorStore& store) { return store.items(); });
  nb::list list;
  for (const Record& record : records) {
    list.append(
        record_to_py(record.id, record.vector, record.metadata.value_or(default_metadata())));
  }
  return list;
}

}  // namespace

void register_iterators(nb::module_& module, DatabaseClass& cls) {
  nb::class_<VectorDatabaseIdIterator>(
      module, "VectorDatabaseIdIterator",
      "Lazy iterator over a snapshot of ids; skips ids deleted meanwhile.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &next_id);
  // Callers only meet the record iterator through iteration, so it lives in
  // the database class's scope rather than as a module attribute.
  nb::class_<VectorDatabaseIterator>(
      cls, "VectorDatabaseIterator",
      "Lazy iterator over records: keeps only ids and fetches each record when it is reached, "
      "skipping records deleted meanwhile.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &next_record);

  cls.def(
         "ids", [](const VectorDatabase& db) { return new VectorDatabaseIdIterator(db.inner); },
         nb::rv_policy::take_ownership, "Lazy iterator over the live ids, in slot order.")
      .def(
          "__iter__", [](const VectorDatabase& db) { return new VectorDatabaseIterator(db.inner); },
          nb::rv_policy::take_ownership)
      .def("items", &items, "Record dicts of all live records, in slot order.");
}

}  // namespace vellox::python
