// Record methods: set in its four call forms, get, get_batch, update,
// delete, exists, count and the container protocol.
//
// Every Python value is converted before the store lock is taken, so a
// conversion that runs Python code can never deadlock against a thread that
// holds the store lock, and a failed conversion writes nothing.
#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "filters.h"
#include "heap_after_batch.h"
#include "multivec.h"

namespace vellox::python {
namespace {

// Raised whenever text must be embedded but open() was given no embedding_fn.
constexpr const char* kNoEmbeddingFn =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

const nb::object& embedding_fn_or_raise(const VectorDatabase& db) {
  if (db.embedding_fn.is_none()) throw nb::value_error(kNoEmbeddingFn);
  return db.embedding_fn;
}

// Writes the whole batch under one exclusive lock. The returned count is the number of slots
// set_batch reports, and any error it returns is raised.
size_t write_batch(const VectorDatabase& db, std::vector<BatchItem> items) {
  Result<std::vector<Slot>> slots =
      write_store(db.inner, [&](VectorStore& store) { return store.set_batch(std::move(items)); });
  return value_or_raise(std::move(slots)).size();
}

// Metadata i of a kwargs batch: metadatas[i] when present, else {}. A
// conversion can run user code that shrinks the list, so its length is read
// again at each step and the element is held while it is converted.
std::vector<Json> batch_metadata(const std::optional<nb::list>& metadatas, size_t count) {
  // Every record starts with default metadata, so a missing or short metadatas list leaves the
  // rest at the default, and entries beyond count are ignored. Example: count 3 with metadatas of
  // length 2 gives [m0, m1, default].
  std::vector<Json> out(count, default_metadata());
  if (!metadatas) return out;
  for (size_t i = 0; i < count && i < static_cast<size_t>(PyList_GET_SIZE(metadatas->ptr())); ++i) {
    const nb::object element =
        nb::borrow(PyList_GET_ITEM(metadatas->ptr(), static_cast<Py_ssize_t>(i)));
    out[i] = pyobject_to_json(element);
  }
  return out;
}

// REQUIRES: `vectors` outlives the returned items.
std::vector<BatchItem> zip_items(std::vector<std::string>& ids, const VectorRows& vectors,
                                 std::vector<Json>& metadata) {
  // Ids and metadata are moved out of their vectors. Each item's vector is vectors.row(i), which
  // refers into the rows, hence the lifetime requirement.
  std::vector<BatchItem> items;
  items.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    items.push_back({std::move(ids[i]), vectors.row(i), std::move(metadata[i])});
  }
  return items;
}

// Parses the list, then embeds in one call the documents of all items that lack a vector, and
// writes everything under one lock.
size_t set_items(const VectorDatabase& db, nb::handle list) {
  std::vector<ParsedItem> parsed = parse_batch_items_with_text(list);
  std::vector<std::string> documents;
  for (const auto& item : parsed) {
    // An item with both a document and a vector keeps its vector; the document is embedded only
    // when the vector is empty.
    if (item.document && item.vector.empty()) documents.push_back(*item.document);
  }
  if (!documents.empty()) {
    std::vector<Vector> embedded = call_embedding_fn(embedding_fn_or_raise(db), documents);
    // embedded follows the order of documents, so a single running index hands each result back to
    // the item that asked for it.
    size_t next = 0;
    for (auto& item : parsed) {
      if (item.document && item.vector.empty()) item.vector = std::move(embedded[next++]);
    }
  }
  std::vector<BatchItem> items;
  items.reserve(parsed.size());
  for (auto& item : parsed) {
    items.push_back(
        {std::move(item.id), item.vector, std::move(item.metadata), std::move(item.text)});
  }
  return value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.set_items(std::move(items)); }));
}

// Picks the call form in a fixed order: ids with documents, ids with vectors, a string id, then a
// list. ids given without vectors or documents falls through to the id_or_items forms.
size_t set_records(const VectorDatabase& db, nb::handle id_or_items, nb::handle vector_obj,
                   nb::handle metadata_obj, nb::handle ids_obj, nb::handle vectors_obj,
                   nb::handle metadatas_obj, nb::handle document_obj, nb::handle documents_obj) {
  constexpr const char* kSet = "set";
  std::optional<std::vector<std::string>> ids;
  // All keyword arguments are type-checked before a form is chosen, so a wrong type is reported
  // even for an argument the chosen form ignores.
  if (!is_none(ids_obj)) ids = require_str_sequence(ids_obj, {kSet, "ids"});
  std::optional<std::vector<std::string>> documents;
  if (!is_none(documents_obj)) documents = require_str_sequence(documents_obj, {kSet, "documents"});
  std::optional<nb::list> metadatas;
  if (!is_none(metadatas_obj)) {
    if (!PyList_Check(metadatas_obj.ptr()))
      raise_type_error({kSet, "metadatas"}, "list", metadatas_obj);
    metadatas = nb::borrow<nb::list>(metadatas_obj);
  }
  const auto document = optional_str(document_obj, {kSet, "document"});
  if (!is_none(metadata_obj) && !PyDict_Check(metadata_obj.ptr())) {
    raise_type_error({kSet, "metadata"}, "dict", metadata_obj);
  }

  // The length mismatch is checked before the vectors conflict, and both are checked before
  // embedding_fn is called.
  if (ids && documents) {
    if (ids->size() != documents->size()) {
      throw nb::value_error(fmt::format("ids and documents must have same length: {} vs {}",
                                        ids->size(), documents->size())
                                .c_str());
    }
    if (!is_none(vectors_obj)) throw nb::value_error("Cannot provide both vectors and documents");
    // The embedding function runs before the metadata is converted. Either can run Python code,
    // and neither runs while the store lock is held.
    const VectorRows vectors(call_embedding_fn(embedding_fn_or_raise(db), *documents));
    std::vector<Json> metadata = batch_metadata(metadatas, ids->size());
    // vectors lives on this frame until write_batch returns, as zip_items requires.
    return write_batch(db, zip_items(*ids, vectors, metadata));
  }
  if (ids && !is_none(vectors_obj)) {
    // vectors is converted before the length check, so a malformed vectors argument fails with its
    // own error first.
    const VectorRows vectors = require_vectors(vectors_obj, {kSet, "vectors"});
    if (ids->size() != vectors.size()) {
      throw nb::value_error(fmt::format("ids and vectors must have same length: {} vs {}",
                                        ids->size(), vectors.size())
                                .c_str());
    }
    std::vector<Json> metadata = batch_metadata(metadatas, ids->size());
    return write_batch(db, zip_items(*ids, vectors, metadata));
  }
  if (is_none(id_or_items)) {
    throw nb::value_error(
        "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  if (PyUnicode_Check(id_or_items.ptr())) {
    const std::string id = require_str(id_or_items, {kSet, "id_or_items"});
    const bool has_vector = !is_none(vector_obj);
    // Exactly one of vector and document must be given when the id is a string.
    if (has_vector && document) throw nb::value_error("Cannot provide both vector and document");
    if (!has_vector && !document)
      throw nb::value_error("vector or document required when id is a string");
    // A document is embedded as a one-element batch, and its only vector is taken.
    Vector vector = has_vector
                        ? require_vector(vector_obj, {kSet, "vector"})
                        : std::move(call_embedding_fn(embedding_fn_or_raise(db), {*document})[0]);
    Json metadata = is_none(metadata_obj) ? default_metadata() : pyobject_to_json(metadata_obj);
    value_or_raise(write_store(
        db.inner, [&](VectorStore& store) { return store.set(id, vector, std::move(metadata)); }));
    return 1;
  }
  if (!PyList_Check(id_or_items.ptr())) {
    throw nb::value_error("First argument must be a string (id) or list of dicts");
  }
  // Lists go to the multi-vector parser when the store holds token documents, because those items
  // must carry 'vectors'.
  if (db.is_multi_vector) return set_multi_vector_items(db, id_or_items);
  return set_items(db, id_or_items);
}

size_t set(const VectorDatabase& db, nb::handle id_or_items, nb::handle vector_obj,
           nb::handle metadata_obj, nb::handle ids_obj, nb::handle vectors_obj,
           nb::handle metadatas_obj, nb::handle document_obj, nb::handle documents_obj) {
  const size_t written = set_records(db, id_or_items, vector_obj, metadata_obj, ids_obj,
                                     vectors_obj, metadatas_obj, document_obj, documents_obj);
  // Runs after set_records has returned and its temporaries are freed, as release_heap_after_batch
  // requires; it does nothing below 16384 records.
  release_heap_after_batch(written);
  return written;
}

nb::object get(const VectorDatabase& db, nb::handle id_obj) {
  const std::string id = require_str(id_obj, {"get", "id"});
  // The result holds the vector and metadata, or nothing when the id is not live.
  auto found = read_store(db.inner, [&](const VectorStore& store) { return store.get(id); });
  if (!found) return nb::none();
  return record_to_py(id, found->first, found->second);
}

nb::list get_batch(const VectorDatabase& db, nb::handle ids_obj) {
  const std::vector<std::string> ids = require_str_sequence(ids_obj, {"get_batch", "ids"});
  std::vector<std::optional<std::pair<Vector, Json>>> found;
  // All lookups happen under one shared lock, so the batch sees a single state of the store;
  // Python objects are built only after the lock is released.
  read_store(db.inner, [&](const VectorStore& store) {
    found.reserve(ids.size());
    for (const auto& id : ids) found.push_back(store.get(id));
  });
  nb::list list;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Missing ids give None at their own position, so the result lines up with ids, duplicates
    // included.
    if (found[i]) {
      list.append(record_to_py(ids[i], found[i]->first, found[i]->second));
    } else {
      list.append(nb::none());
    }
  }
  return list;
}

void update(const VectorDatabase& db, nb::handle id_obj, nb::handle vector_obj,
            nb::handle metadata_obj, nb::handle text_obj) {
  constexpr const char* kUpdate = "update";
  const std::string id = require_str(id_obj, {kUpdate, "id"});
  // Rejects a call that would change nothing, before any conversion runs.
  if (is_none(vector_obj) && is_none(metadata_obj) && is_none(text_obj)) {
    throw nb::value_error("update() requires at least one of vector, metadata, or text");
  }
  std::optional<Vector> vector;
  if (!is_none(vector_obj)) vector = require_vector(vector_obj, {kUpdate, "vector"});
  std::optional<Json> metadata;
  if (!is_none(metadata_obj)) metadata = pyobject_to_json(metadata_obj);
  std::optional<std::string> text = optional_str(text_obj, {kUpdate, "text"});

  Status status = write_store(db.inner, [&](VectorStore& store) -> Status {
    std::optional<std::span<const float>> values;
    // The vector is passed as a span over the local copy, which outlives the write.
    if (vector) values = *vector;
    // When text is given, the text-aware update is used; otherwise a vector or metadata left as
    // nullopt is passed through as not given.
    if (text) return store.update_with_text(id, values, std::move(metadata), std::move(*text));
    return store.update(id, values, std::move(metadata));
  });
  value_or_raise(std::move(status));
}

size_t delete_ids(const VectorDatabase& db, nb::handle ids_obj) {
  std::vector<std::string> ids;
  // A single str is taken as one id rather than handed to the sequence converter.
  if (PyUnicode_Check(ids_obj.ptr())) {
    ids.push_back(require_str(ids_obj, {"delete", "ids"}));
  } else {
    ids = require_str_sequence(ids_obj, {"delete", "ids"});
  }
  return value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.delete_batch(ids); }));
}

// function names the calling method in a type error, so exists and __contains__ each report their
// own name.
bool exists(const VectorDatabase& db, nb::handle id_obj, const char* function) {
  const std::string id = require_str(id_obj, {function, "id"});
  return read_store(db.inner, [&](const VectorStore& store) { return store.contains(id); });
}

size_t count(const VectorDatabase& db, nb::handle filter_obj) {
  // None counts every live record through len(); a filter is parsed before the lock is taken.
  const std::optional<MetadataFilter> filter = optional_filter(filter_obj, {"count", "filter"});
  return read_store(db.inner, [&](const VectorStore& store) {
    return filter ? store.count_by_filter(*filter) : store.len();
  });
}

size_t delete_by_filter(const VectorDatabase& db, nb::handle filter_obj) {
  // Checked here because parse_filter requires a dict. Unlike in count, None is a TypeError here,
  // so no call deletes everything by default.
  if (!PyDict_Check(filter_obj.ptr())) {
    raise_type_error({"delete_by_filter", "filter"}, "dict", filter_obj);
  }
  const MetadataFilter filter = parse_filter(filter_obj);
  return value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.delete_by_filter(filter); }));
}

// Shared by __len__, __bool__ and is_empty; each reads the live count under the shared lock.
size_t live_count(const VectorDatabase& db) {
  return read_store(db.inner, [](const VectorStore& store) { return store.len(); });
}

}  // namespace

void register_records(DatabaseClass& cls) {
  // The first three arguments may be positional and the batch forms are keyword-only. Every
  // argument defaults to None, so set_records can tell which form was used.
  cls.def("set", &set, nb::arg("id_or_items") = nb::none(), nb::arg("vector") = nb::none(),
          nb::arg("metadata") = nb::none(), nb::kw_only(), nb::arg("ids") = nb::none(),
          nb::arg("vectors") = nb::none(), nb::arg("metadatas") = nb::none(),
          nb::arg("document") = nb::none(), nb::arg("documents") = nb::none(),
          "Inserts or replaces records: set(id, vector, metadata), set([{...}, ...]), "
          "set(ids=, vectors=, metadatas=) or set(ids=, documents=). Returns the number written.")
      .def("get", &get, nb::arg("id").none(), "The record as a dict, or None.")
      .def("get_batch", &get_batch, nb::arg("ids").none(),
           "One record dict or None per id, in order.")
      .def("update", &update, nb::arg("id").none(), nb::arg("vector") = nb::none(),
           nb::arg("metadata") = nb::none(), nb::arg("text") = nb::none(),
           "Replaces the vector, the metadata and/or the text of an existing record.")
      .def("delete", &delete_ids, nb::arg("ids").none(),
           "Deletes one id or a sequence of ids; returns how many were live. Durable when it "
           "returns; a crash keeps a deletion of several ids whole or not at all.")
      .def(
          "exists",
          [](const VectorDatabase& db, nb::handle id) { return exists(db, id, "exists"); },
          nb::arg("id").none())
      .def(
          "__contains__",
          [](const VectorDatabase& db, nb::handle id) { return exists(db, id, "__contains__"); },
          nb::arg("id").none())
      .def("delete_by_filter", &delete_by_filter, nb::arg("filter").none(),
           "Deletes the records whose metadata the filter dict selects; returns how many. "
           "Durable when it returns; a crash keeps it whole or not at all.")
      .def("count", &count, nb::arg("filter") = nb::none(),
           "Number of live records, or of those whose metadata the filter dict selects.")
      .def("is_empty", [](const VectorDatabase& db) { return live_count(db) == 0; })
      .def("__len__", &live_count)
      .def("__bool__", [](const VectorDatabase& db) { return live_count(db) != 0; });
}

}  // namespace vellox::python
