// Keyword and hybrid search: enable_text_search, has_text_search,
// search_text and search_hybrid. Arguments are converted and checked with
// the interpreter lock held; the index works with it released.
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "filters.h"

namespace vellox::python {
namespace {

// Used both as the Python default for k and when k is passed explicitly as None.
constexpr size_t kDefaultHybridK = 10;

nb::object metadata_to_py(const std::optional<Json>& metadata) {
  // Missing metadata becomes an empty dict, as in the other search results.
  return metadata ? json_to_pyobject(*metadata) : nb::dict();
}

nb::object optional_score(std::optional<float> score) {
  // An absent subscore becomes None rather than 0.
  return score ? nb::object(nb::float_(*score)) : nb::none();
}

void enable_text_search(const VectorDatabase& db, nb::handle buffer_mb_obj) {
  const auto buffer_mb = optional_u64(buffer_mb_obj, {"enable_text_search", "buffer_mb"});
  std::optional<TextSearchConfig> config;
  // Without buffer_mb the store receives nullopt and uses its own configuration.
  if (buffer_mb) config = TextSearchConfig{.writer_buffer_mb = *buffer_mb};
  value_or_raise(
      write_store(db.inner, [&](VectorStore& store) { return store.enable_text_search(config); }));
}

bool has_text_search(const VectorDatabase& db) {
  return read_store(db.inner, [](const VectorStore& store) { return store.has_text_search(); });
}

nb::list search_text(const VectorDatabase& db, nb::handle query_obj, nb::handle k_obj) {
  const std::string query = require_str(query_obj, {"search_text", "query"});
  const uint64_t k = require_u64(k_obj, {"search_text", "k"});
  // Zero is rejected here, after conversion and before any lock is taken.
  if (k == 0) throw nb::value_error("k must be greater than 0");
  Result<std::vector<TextSearchResult>> hits =
      read_store(db.inner, [&](const VectorStore& store) { return store.search_text(query, k); });
  nb::list out;
  // Each hit becomes a dict with id, score and metadata, in the store's order.
  for (const TextSearchResult& hit : value_or_raise(std::move(hits))) {
    nb::dict row;
    row["id"] = nb::str(hit.id.data(), hit.id.size());
    row["score"] = nb::float_(hit.score);
    row["metadata"] = metadata_to_py(hit.metadata);
    out.append(row);
  }
  return out;
}

nb::list search_hybrid(const VectorDatabase& db, nb::handle query_obj, nb::handle query_text_obj,
                       nb::handle k_obj, nb::handle filter_obj, nb::handle alpha_obj,
                       nb::handle rrf_k_obj, nb::handle subscores_obj) {
  constexpr const char* kHybrid = "search_hybrid";
  std::optional<std::string> query_text = optional_str(query_text_obj, {kHybrid, "query_text"});
  const uint64_t k = is_none(k_obj) ? kDefaultHybridK : require_u64(k_obj, {kHybrid, "k"});
  // filter is only type-checked here; it is parsed after the query is built.
  if (!is_none(filter_obj) && !PyDict_Check(filter_obj.ptr())) {
    raise_type_error({kHybrid, "filter"}, "dict", filter_obj);
  }
  std::optional<float> alpha;
  if (auto given = optional_float(alpha_obj, {kHybrid, "alpha"})) {
    // Narrowed before the range check, so 1.00000001 rounds to 1.0f and passes.
    alpha = static_cast<float>(*given);
  }
  const auto rrf_k = optional_u64(rrf_k_obj, {kHybrid, "rrf_k"});
  const bool subscores = optional_bool(subscores_obj, {kHybrid, "subscores"}).value_or(false);

  if (k == 0) throw nb::value_error("k must be greater than 0");
  // Written with ! so that NaN, which fails both comparisons, is rejected as well.
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    throw nb::value_error(fmt::format("alpha must be between 0.0 and 1.0, got {}", *alpha).c_str());
  }
  if (rrf_k && *rrf_k == 0) throw nb::value_error("rrf_k must be greater than 0");

  Vector query;
  // A str query serves both sides: it is embedded, and reused as query_text unless one was given.
  if (PyUnicode_Check(query_obj.ptr())) {
    if (db.embedding_fn.is_none()) {
      throw nb::value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide "
          "(vector, text) arguments.");
    }
    std::string text = require_str(query_obj, {kHybrid, "query_vector"});
    // The embedding function is called while the interpreter lock is held, because it runs Python
    // code.
    query = std::move(call_embedding_fn(db.embedding_fn, {text})[0]);
    if (!query_text) query_text = std::move(text);
  } else {
    query = extract_query_vector(query_obj);
    // A vector query leaves no text to fall back on, so query_text must be given.
    if (!query_text) throw nb::value_error("query_text is required when query_vector is provided");
  }
  // Parsed last, still with the interpreter lock held, after every other argument has passed its
  // checks.
  const std::optional<MetadataFilter> filter = optional_filter(filter_obj, {kHybrid, "filter"});

  Result<std::vector<HybridSearchResult>> results =
      read_store(db.inner, [&](const VectorStore& store) {
        // alpha and rrf_k stay nullopt when not given, which leaves their defaults to the store.
        return store.search_hybrid(query, *query_text, k, filter, alpha, rrf_k);
      });
  nb::list out;
  for (const HybridSearchResult& result : value_or_raise(std::move(results))) {
    const HybridResult& fused = result.fused;
    nb::dict row;
    row["id"] = nb::str(fused.id.data(), fused.id.size());
    row["score"] = nb::float_(fused.score);
    row["metadata"] = metadata_to_py(result.metadata);
    // The two subscore keys are added only when requested, so default rows keep id, score and
    // metadata.
    if (subscores) {
      row["keyword_score"] = optional_score(fused.keyword_score);
      row["semantic_score"] = optional_score(fused.semantic_score);
    }
    out.append(row);
  }
  return out;
}

}  // namespace

void register_text_search(DatabaseClass& cls) {
  cls.def("enable_text_search", &enable_text_search, nb::arg("buffer_mb") = nb::none(),
          "Enable text search for hybrid (vector + text) search.")
      .def("has_text_search", &has_text_search, "Check if text search is enabled.")
      .def("search_text", &search_text, nb::arg("query").none(), nb::arg("k").none(),
           "Search using text only (BM25 scoring).")
      .def("search_hybrid", &search_hybrid, nb::arg("query_vector").none(),
           nb::arg("query_text") = nb::none(), nb::arg("k") = kDefaultHybridK,
           nb::arg("filter") = nb::none(), nb::arg("alpha") = nb::none(),
           nb::arg("rrf_k") = nb::none(), nb::arg("subscores") = nb::none(),
           "Hybrid search combining vector similarity and text relevance.");
}

}  // namespace vellox::python
