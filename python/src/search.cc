// search(): validates its arguments, converts the query, then searches with
// the interpreter lock released and the store lock shared.
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "filters.h"
#include "heap_after_batch.h"

namespace vellox::python {
namespace {

// The converted k and options, shared by search and search_batch so both validate their arguments
// the same way.
struct SearchArguments {
  size_t k;
  SearchOptions options;
};

SearchArguments convert_search(const char* function, nb::handle k_obj, nb::handle ef_obj,
                               nb::handle filter_obj, nb::handle max_distance_obj) {
  // Arguments are converted in this order, and the first bad one raises with the function and
  // parameter name, before filter is type-checked.
  const uint64_t k = require_u64(k_obj, {function, "k"});
  const auto ef = optional_u64(ef_obj, {function, "ef"});
  const auto max_distance = optional_float(max_distance_obj, {function, "max_distance"});
  // None means no filter; any other non-dict raises TypeError here, before optional_filter parses
  // anything.
  if (!is_none(filter_obj) && !PyDict_Check(filter_obj.ptr())) {
    raise_type_error({function, "filter"}, "dict", filter_obj);
  }
  SearchArguments arguments{k, {}};
  // Parsed here, with the interpreter lock held and before any lock is
  // taken; a batch shares the one tree across its queries. The store checks
  // the values.
  arguments.options.filter = optional_filter(filter_obj, {function, "filter"});
  arguments.options.ef = ef;
  // The Python float arrives as a double and is narrowed only when given; otherwise
  // options.max_distance keeps its default.
  if (max_distance) arguments.options.max_distance = static_cast<float>(*max_distance);
  return arguments;
}

// Runs fn(store) under the shared lock once the store has its graphs. The
// readiness test shares the locked section of the search itself, so a ready
// store (nearly always) is locked once per call; only a store that needs its
// graphs built leaves it, builds them under the exclusive lock and comes back.
template <typename Fn>
auto read_ready_store(const VectorDatabase& db, Fn&& fn) {
  using Searched = std::invoke_result_t<Fn&, const VectorStore&>;
  // Empty means the store was not ready and fn has not run yet; the optional also avoids needing a
  // default-constructible result.
  std::optional<Searched> searched;
  read_store(db.inner, [&](const VectorStore& store) {
    if (!store.needs_index_rebuild()) searched.emplace(fn(store));
  });
  // Fast path: fn already ran inside the first shared section.
  if (searched) return std::move(*searched);
  // Slow path: the index is rebuilt under the exclusive lock, then fn runs under a fresh shared
  // lock, so fn runs once on either path.
  ensure_index_ready(db);
  return read_store(db.inner, fn);
}

nb::list search(const VectorDatabase& db, nb::handle query_obj, nb::handle k_obj, nb::handle ef_obj,
                nb::handle filter_obj, nb::handle max_distance_obj, nb::handle rerank_obj,
                nb::handle rerank_factor_obj) {
  const SearchArguments arguments =
      convert_search("search", k_obj, ef_obj, filter_obj, max_distance_obj);
  // rerank and rerank_factor are converted only so a wrong type raises; their values are not used.
  optional_bool(rerank_obj, {"search", "rerank"});
  optional_u64(rerank_factor_obj, {"search", "rerank_factor"});

  Vector query;
  // A str query is embedded as a one-element batch, and the single vector returned becomes the
  // query.
  if (PyUnicode_Check(query_obj.ptr())) {
    if (db.embedding_fn.is_none()) {
      throw nb::value_error(
          "String query requires an embedding function. Pass embedding_fn to open() or provide a "
          "vector query.");
    }
    query = std::move(
        call_embedding_fn(db.embedding_fn, {require_str(query_obj, {"search", "query"})})[0]);
  } else {
    query = extract_query_vector(query_obj);
    // A dimensions of 0 skips this check; otherwise a 3-element query against a 4-dimensional
    // database raises ValueError before any lock is taken. Embedded queries are not checked here.
    if (db.dimensions != 0 && query.size() != db.dimensions) {
      throw nb::value_error(
          fmt::format("Query vector dimension ({}) does not match database dimension ({})",
                      query.size(), db.dimensions)
              .c_str());
    }
  }

  Result<std::vector<SearchResult>> results = read_ready_store(db, [&](const VectorStore& store) {
    return store.search(query, arguments.k, arguments.options);
  });
  // A store error comes back inside the Result and is raised only here, with the interpreter lock
  // held again.
  return results_to_py(value_or_raise(std::move(results)));
}

nb::list search_batch(const VectorDatabase& db, nb::handle queries_obj, nb::handle k_obj,
                      nb::handle ef_obj, nb::handle filter_obj, nb::handle max_distance_obj) {
  const SearchArguments arguments =
      convert_search("search_batch", k_obj, ef_obj, filter_obj, max_distance_obj);
  // Filled inside the block and read after it, once the block's allocations are freed.
  size_t hits = 0;
  // Everything the search allocates is gone by the end of this block.
  nb::list out = [&] {
    // One block for all queries, rather than a trail of small ones.
    const VectorRows queries = extract_batch_queries(queries_obj);
    // An empty batch returns an empty list without touching the store or rebuilding the index.
    if (queries.size() == 0) return nb::list();
    // The spans point into queries, which lives until the Python lists have been built.
    const std::vector<std::span<const float>> rows = queries.row_views();
    const std::vector<Result<std::vector<SearchResult>>> outcomes =
        read_ready_store(db, [&](const VectorStore& store) {
          return store.search_batch(rows, arguments.k, arguments.options);
        });
    std::vector<const std::vector<SearchResult>*> lists;
    lists.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
      // The first failed query raises its error, and the results of every other query are dropped.
      if (!outcome) raise_error(outcome.error());
      // Pointers into outcomes, valid only while outcomes lives inside this block.
      lists.push_back(&*outcome);
      hits += outcome->size();
    }
    return result_lists_to_py(lists);
  }();
  // Runs after the block so the batch's C++ memory is already freed; hits tells it how large the
  // batch's results were.
  release_heap_after_batch(hits);
  return out;
}

// Whole microseconds of a loop, truncated.
double elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

nb::dict debug_search_timing(const VectorDatabase& db, nb::handle query_obj, nb::handle k_obj,
                             nb::handle iterations_obj) {
  // Unlike search, the query is not checked against the database dimension here.
  const Vector query = extract_query_vector(query_obj);
  const uint64_t k = require_u64(k_obj, {"_debug_search_timing", "k"});
  const uint64_t n = require_u64(iterations_obj, {"_debug_search_timing", "n_iterations"});
  // The index is built up front so none of the timed loops include a rebuild.
  ensure_index_ready(db);
  // The graph search below runs unchecked: the store's search checks the
  // arguments first.
  constexpr size_t kGraphEf = 100;
  // ef is at least k: k = 10 gives ef 100, and k = 150 gives ef 150.
  const SearchOptions graph_options{.ef = std::max<size_t>(kGraphEf, k)};
  // One checked search through the store first, so a bad query or k raises before the unchecked
  // segment search below.
  value_or_raise(read_store(
      db.inner, [&](const VectorStore& store) { return store.search(query, k, graph_options); }));
  auto graph_search = [&](const VectorStore& store) {
    // Without segments the graph search does nothing, and the graph timings measure only the lock
    // and release.
    if (store.segments()) {
      (void)store.segments()->search(query, k, *graph_options.ef, [](uint32_t) { return true; });
    }
  };

  // full: a complete store search per iteration, each with its own interpreter release and shared
  // lock.
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    read_store(db.inner, [&](const VectorStore& store) { (void)store.search(query, k, {}); });
  }
  const double full = elapsed_us(start);

  start = std::chrono::steady_clock::now();
  // graph: the bare segment search, still paying one release and one lock per iteration.
  for (uint64_t i = 0; i < n; ++i) read_store(db.inner, graph_search);
  const double graph = elapsed_us(start);

  start = std::chrono::steady_clock::now();
  // tight: a single release and lock around all n graph searches.
  read_store(db.inner, [&](const VectorStore& store) {
    for (uint64_t i = 0; i < n; ++i) graph_search(store);
  });
  const double tight = elapsed_us(start);

  const double count = static_cast<double>(n);  // 0 gives NaN quotients
  nb::dict timing;
  timing["search_per_call_us"] = full / count;
  timing["hnsw_per_call_us"] = graph / count;
  timing["hnsw_tight_per_call_us"] = tight / count;
  // overhead is what the full search adds beyond the graph search; gil_overhead is the per-call
  // hand-off cost, graph minus tight.
  timing["overhead_per_call_us"] = (full - graph) / count;
  timing["gil_overhead_per_call_us"] = (graph - tight) / count;
  timing["n_iterations"] = count;
  return timing;
}

}  // namespace

void ensure_index_ready(const VectorDatabase& db) {
  // Checked under the shared lock first, so the usual ready case never waits for the exclusive
  // lock.
  const bool needed =
      read_store(db.inner, [](const VectorStore& store) { return store.needs_index_rebuild(); });
  if (!needed) return;
  Status status = write_store(db.inner, [](VectorStore& store) -> Status {
    // Checked again under the exclusive lock, because another thread may have rebuilt the index
    // between the two sections; this avoids a second rebuild.
    if (!store.needs_index_rebuild()) return ok();
    return store.rebuild_index();
  });
  // A failed rebuild raises only after both locks are released.
  value_or_raise(std::move(status));
}

void register_search(DatabaseClass& cls) {
  // none() lets None for query and k reach the conversion functions, which raise their own
  // messages.
  cls.def("search", &search, nb::arg("query").none(), nb::arg("k").none(),
          nb::arg("ef") = nb::none(), nb::arg("filter") = nb::none(),
          nb::arg("max_distance") = nb::none(), nb::arg("rerank") = nb::none(),
          nb::arg("rerank_factor") = nb::none(),
          "The k nearest records as dicts with id, distance, score and metadata, nearest first.")
      .def("search_batch", &search_batch, nb::arg("queries").none(), nb::arg("k").none(),
           nb::arg("ef") = nb::none(), nb::arg("filter") = nb::none(),
           nb::arg("max_distance") = nb::none(),
           "One result list per query (rows of a 2-D array or a list of vectors), searched in "
           "parallel.")
      .def("_debug_search_timing", &debug_search_timing, nb::arg("query").none(),
           nb::arg("k").none(), nb::arg("n_iterations").none() = 100,
           "Microseconds per call of the full search, the graph search and the graph search "
           "without lock or interpreter hand-offs.");
}

}  // namespace vellox::python
