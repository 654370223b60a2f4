// The sparse vector methods: enable_sparse, has_sparse, set_sparse,
// set_hybrid_sparse, sparse_search and hybrid_sparse_search. Arguments are
// converted with the interpreter lock held; the store is reached only
// through read_store/write_store, which give the interpreter lock up first.
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "filters.h"
#include "vellox/sparse/sparse_vector.h"

namespace vellox::python {
namespace {

// A dimension: a Python int in the u32 range, with the interpreter's own
// conversion errors.
uint32_t to_dimension(nb::handle obj) {
  // PyNumber_Index accepts ints and objects with __index__ but raises TypeError for a float; steal
  // takes ownership of the new reference.
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const unsigned long value = PyLong_AsUnsignedLong(index.ptr());
  // (unsigned long)-1 is both the error marker and a valid result, so only a pending Python error
  // means failure; a negative int lands here as OverflowError.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
  // Where unsigned long is 64 bits, values from 4294967296 up pass the conversion above and are
  // rejected here.
  if (value > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    throw nb::python_error();
  }
  return static_cast<uint32_t>(value);
}

// A weight: anything float() accepts, narrowed to 32 bits.
float to_weight(nb::handle obj) {
  nb::object number = nb::steal(PyNumber_Float(obj.ptr()));
  if (!number.is_valid()) throw nb::python_error();
  // On success PyNumber_Float returns a float object, so the unchecked macro can read it; the
  // double is then rounded to the nearest float, e.g. 0.1 loses precision.
  return static_cast<float>(PyFloat_AS_DOUBLE(number.ptr()));
}

// The items of a sequence (a str is not one).
nb::object sequence_items(nb::handle obj) {
  // A str passes PySequence_Check, so it is rejected explicitly rather than read character by
  // character.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    throw nb::type_error(
        fmt::format("'{}' object cannot be converted to a sequence", Py_TYPE(obj.ptr())->tp_name)
            .c_str());
  }
  // PySequence_Fast gives a list or tuple whose items are read by index without per-item error
  // checks; those items are borrowed, so this owning object must outlive their use.
  nb::object items = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!items.is_valid()) throw nb::python_error();
  return items;
}

// {dimension: weight}, or a sequence of dimensions with `values` beside it.
SparseVector parse_sparse_vector(nb::handle indices_or_dict, nb::handle values) {
  std::vector<std::pair<uint32_t, float>> pairs;
  if (PyDict_Check(indices_or_dict.ptr())) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next yields borrowed key and value references; a pair that fails to convert raises
    // mid-loop, and the pairs gathered so far are discarded.
    while (PyDict_Next(indices_or_dict.ptr(), &position, &key, &value)) {
      pairs.emplace_back(to_dimension(key), to_weight(value));
    }
    // Checking the pairs is left to SparseVector::from_pairs, whose error becomes a Python
    // exception.
    return value_or_raise(SparseVector::from_pairs(std::move(pairs)));
  }
  const nb::object indices = sequence_items(indices_or_dict);
  std::vector<uint32_t> dimensions;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(indices.ptr());
  dimensions.reserve(static_cast<size_t>(count));
  // Every index is converted before values is examined, so a bad index is reported even when
  // values is missing.
  for (Py_ssize_t i = 0; i < count; ++i) {
    dimensions.push_back(to_dimension(PySequence_Fast_GET_ITEM(indices.ptr(), i)));
  }
  if (is_none(values)) {
    throw nb::value_error(
        "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
        "or set_sparse(id, {dim: weight}, metadata)");
  }
  const nb::object weights = sequence_items(values);
  const Py_ssize_t weight_count = PySequence_Fast_GET_SIZE(weights.ptr());
  // Lengths are compared before any weight is converted: indices [1, 5] with values [0.3] raises
  // "2 vs 1".
  if (weight_count != count) {
    throw nb::value_error(
        fmt::format("indices and values must have the same length: {} vs {}", count, weight_count)
            .c_str());
  }
  // pairs is still empty here, because the dict branch has already returned.
  pairs.reserve(dimensions.size());
  for (Py_ssize_t i = 0; i < count; ++i) {
    pairs.emplace_back(dimensions[static_cast<size_t>(i)],
                       to_weight(PySequence_Fast_GET_ITEM(weights.ptr(), i)));
  }
  return value_or_raise(SparseVector::from_pairs(std::move(pairs)));
}

std::optional<Json> optional_metadata(nb::handle obj) {
  // None becomes nullopt so the store can tell 'not given' apart from an empty dict.
  if (is_none(obj)) return std::nullopt;
  return pyobject_to_json(obj);
}

std::optional<MetadataFilter> sparse_filter(const char* function, nb::handle obj) {
  // Same dict check as search's, done before optional_filter parses the value.
  if (!is_none(obj) && !PyDict_Check(obj.ptr()))
    raise_type_error({function, "filter"}, "dict", obj);
  return optional_filter(obj, {function, "filter"});
}

// {"id", "score", "metadata"} per result, best first.
nb::list scored_results_to_py(const std::vector<SearchResult>& results) {
  nb::list out;
  for (const SearchResult& result : results) {
    nb::dict hit;
    hit["id"] = nb::str(result.id.data(), result.id.size());
    hit["score"] = nb::float_(result.score);
    // A result without metadata shows an empty dict rather than None.
    hit["metadata"] = result.metadata ? json_to_pyobject(*result.metadata) : nb::dict();
    out.append(hit);
  }
  return out;
}

void enable_sparse(const VectorDatabase& db) {
  // The store call returns nothing, so there is no error to raise.
  write_store(db.inner, [](VectorStore& store) { store.enable_sparse(); });
}

bool has_sparse(const VectorDatabase& db) {
  return read_store(db.inner, [](const VectorStore& store) { return store.has_sparse(); });
}

void set_sparse(const VectorDatabase& db, nb::handle id_obj, nb::handle indices_or_dict,
                nb::handle values, nb::handle metadata_obj) {
  const std::string id = require_str(id_obj, {"set_sparse", "id"});
  // The sparse vector and metadata are converted while the interpreter lock is held, then moved
  // into the store inside the exclusive section.
  SparseVector sparse = parse_sparse_vector(indices_or_dict, values);
  // Kept optional so that nullopt lets an existing record keep its metadata.
  std::optional<Json> metadata = optional_metadata(metadata_obj);
  value_or_raise(write_store(db.inner, [&](VectorStore& store) {
    return store.set_sparse(id, std::move(sparse), std::move(metadata));
  }));
}

void set_hybrid_sparse(const VectorDatabase& db, nb::handle id_obj, nb::handle vector_obj,
                       nb::handle indices_or_dict, nb::handle values, nb::handle metadata_obj) {
  const std::string id = require_str(id_obj, {"set_hybrid_sparse", "id"});
  const Vector vector = require_vector(vector_obj, {"set_hybrid_sparse", "vector"});
  SparseVector sparse = parse_sparse_vector(indices_or_dict, values);
  // Unlike set_sparse, the store always receives metadata here; None becomes default_metadata().
  Json metadata = optional_metadata(metadata_obj).value_or(default_metadata());
  value_or_raise(write_store(db.inner, [&](VectorStore& store) {
    return store.set_hybrid_sparse(id, vector, std::move(sparse), std::move(metadata));
  }));
}

nb::list sparse_search(const VectorDatabase& db, nb::handle indices_or_dict, nb::handle values,
                       nb::handle k_obj, nb::handle filter_obj) {
  // The query is parsed before k, so a malformed query is reported ahead of a bad k.
  const SparseVector query = parse_sparse_vector(indices_or_dict, values);
  const uint64_t k = require_u64(k_obj, {"sparse_search", "k"});
  const std::optional<MetadataFilter> filter = sparse_filter("sparse_search", filter_obj);
  auto results = read_store(db.inner, [&](const VectorStore& store) {
    // The filter is passed as a pointer, null when none was given.
    return store.sparse_search(query, k, filter ? &*filter : nullptr);
  });
  return scored_results_to_py(value_or_raise(std::move(results)));
}

nb::list hybrid_sparse_search(const VectorDatabase& db, nb::handle query_obj,
                              nb::handle indices_or_dict, nb::handle values, nb::handle k_obj,
                              nb::handle alpha_obj, nb::handle filter_obj) {
  // Unlike search, a str is not embedded here and the query's dimension is not checked.
  const Vector query = extract_query_vector(query_obj);
  const SparseVector sparse_query = parse_sparse_vector(indices_or_dict, values);
  const uint64_t k = require_u64(k_obj, {"hybrid_sparse_search", "k"});
  const auto alpha = optional_float(alpha_obj, {"hybrid_sparse_search", "alpha"});
  const std::optional<MetadataFilter> filter = sparse_filter("hybrid_sparse_search", filter_obj);
  // The dense index is readied under its own locks first; the shared section below does not check
  // readiness again.
  ensure_index_ready(db);
  auto results = read_store(db.inner, [&](const VectorStore& store) {
    // alpha defaults to 0.5 when None: with 0.5, a dense candidate at rank 0 adds 0.5 / 61, about
    // 0.0082, to its score.
    return store.hybrid_sparse_search(query, sparse_query, k,
                                      static_cast<float>(alpha.value_or(0.5)),
                                      filter ? &*filter : nullptr);
  });
  return scored_results_to_py(value_or_raise(std::move(results)));
}

}  // namespace

void register_sparse(DatabaseClass& cls) {
  // enable_sparse takes no arguments and has_sparse only reads, so neither needs arg declarations.
  cls.def("enable_sparse", &enable_sparse,
          "Enable sparse vector indexing for SPLADE-style retrieval.")
      .def("has_sparse", &has_sparse, "Check if sparse indexing is enabled.")
      .def("set_sparse", &set_sparse, nb::arg("id").none(), nb::arg("indices_or_dict").none(),
           nb::arg("values").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
           "Insert or update a sparse vector.\n\n"
           "Takes {dim: weight}, or a list of dimensions with values=. A new id becomes a "
           "record without a dense vector of its own; an existing record keeps its vector and, "
           "unless metadata is given, its metadata.")
      .def("set_hybrid_sparse", &set_hybrid_sparse, nb::arg("id").none(), nb::arg("vector").none(),
           nb::arg("indices_or_dict").none(), nb::arg("values").none() = nb::none(),
           nb::arg("metadata").none() = nb::none(),
           "Insert or update both dense and sparse vectors together.")
      .def("sparse_search", &sparse_search, nb::arg("indices_or_dict").none(),
           nb::arg("values").none() = nb::none(), nb::arg("k").none() = 10,
           nb::arg("filter").none() = nb::none(),
           "Search sparse vectors by dot product similarity.\n\n"
           "Returns dicts with id, score (the inner product) and metadata, best first; only "
           "records sharing a dimension with the query are returned.")
      .def("hybrid_sparse_search", &hybrid_sparse_search, nb::arg("query_vector").none(),
           nb::arg("sparse_indices_or_dict").none(), nb::arg("sparse_values").none() = nb::none(),
           nb::arg("k").none() = 10, nb::arg("alpha").none() = 0.5,
           nb::arg("filter").none() = nb::none(),
           "Hybrid dense + sparse search with Reciprocal Rank Fusion (RRF).\n\n"
           "Each side fetches 4k candidates; a candidate at 0-based rank i adds alpha / (i + 61) "
           "(dense) or (1 - alpha) / (i + 61) (sparse) to its score.");
}

}  // namespace vellox::python
