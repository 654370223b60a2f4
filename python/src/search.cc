// search(): validates its arguments, converts the query, then searches with
// the interpreter lock released and the store lock shared.
#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"

namespace vellox::python {
namespace {

struct SearchArguments {
  size_t k;
  SearchOptions options;
};

SearchArguments validate_search(const char* function, nb::handle k_obj, nb::handle ef_obj,
                                nb::handle filter_obj, nb::handle max_distance_obj) {
  const uint64_t k = require_u64(k_obj, {function, "k"});
  const auto ef = optional_u64(ef_obj, {function, "ef"});
  const auto max_distance = optional_float(max_distance_obj, {function, "max_distance"});
  const auto filter = optional_dict(filter_obj, {function, "filter"});
  if (k == 0) throw nb::value_error("k must be greater than 0");
  if (ef && *ef < k) throw nb::value_error(fmt::format("ef ({}) must be >= k ({})", *ef, k).c_str());
  if (max_distance && *max_distance < 0.0) throw nb::value_error("max_distance must be non-negative");
  if (filter) throw std::runtime_error("metadata filters are not available yet");
  SearchArguments arguments{k, {}};
  arguments.options.ef = ef;
  if (max_distance) arguments.options.max_distance = static_cast<float>(*max_distance);
  return arguments;
}

nb::list search(const VectorDatabase& db, nb::handle query_obj, nb::handle k_obj, nb::handle ef_obj,
                nb::handle filter_obj, nb::handle max_distance_obj, nb::handle rerank_obj,
                nb::handle rerank_factor_obj) {
  const SearchArguments arguments =
      validate_search("search", k_obj, ef_obj, filter_obj, max_distance_obj);
  optional_bool(rerank_obj, {"search", "rerank"});
  optional_u64(rerank_factor_obj, {"search", "rerank_factor"});

  Vector query;
  if (PyUnicode_Check(query_obj.ptr())) {
    if (db.embedding_fn.is_none()) {
      throw nb::value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide a "
          "vector query.");
    }
    query = std::move(call_embedding_fn(db.embedding_fn, {require_str(query_obj, {"search", "query"})})[0]);
  } else {
    query = extract_query_vector(query_obj);
    if (db.dimensions != 0 && query.size() != db.dimensions) {
      throw nb::value_error(
          fmt::format("Query vector dimension ({}) does not match database dimension ({})",
                      query.size(), db.dimensions)
              .c_str());
    }
  }

  Metric metric = Metric::L2;
  Result<std::vector<SearchResult>> results = [&] {
    nb::gil_scoped_release release;
    return read_store(db.inner, [&](const VectorStore& store) {
      metric = store.metric();
      return store.search(query, arguments.k, arguments.options);
    });
  }();
  return results_to_py(value_or_raise(std::move(results)), metric);
}

}  // namespace

void register_search(DatabaseClass& cls) {
  cls.def("search", &search, nb::arg("query").none(), nb::arg("k").none(), nb::arg("ef") = nb::none(),
          nb::arg("filter") = nb::none(), nb::arg("max_distance") = nb::none(),
          nb::arg("rerank") = nb::none(), nb::arg("rerank_factor") = nb::none(),
          "The k nearest records as dicts with id, distance, score and metadata, nearest first.");
}

}  // namespace vellox::python
