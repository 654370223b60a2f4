// vellox.open(): validates the options in a fixed order (the first failure is
// raised and nothing is created), then builds or opens the store.
#include <algorithm>

#include <fmt/format.h>

#include "arguments.h"
#include "conversions.h"
#include "database.h"
#include "errors.h"
#include "exit_close.h"
#include "multivec.h"
#include "vellox/store/open_store.h"
#include "vellox/store/store_config.h"
#include "vellox/store/vector_store.h"

namespace vellox::python {
namespace {

constexpr const char* kOpen = "open";

// ASCII lowercasing, so 'SQ8' and 'Scalar' are accepted; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Returns whether to quantize. None or False gives false; True, or the strings 'sq8' or 'scalar'
// in any case, gives true; any other value is a ValueError.
bool parse_quantization(nb::handle value) {
  if (is_none(value)) return false;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyUnicode_Check(value.ptr())) {
    const std::string text = require_str(value, {kOpen, "quantization"});
    const std::string mode = lower(text);
    if (mode == "sq8" || mode == "scalar") return true;
    throw nb::value_error(
        fmt::format("Unknown quantization mode: '{}'. Valid: True, 'sq8'", text).c_str());
  }
  throw nb::value_error("quantization must be True, False, or 'sq8'");
}

// Wraps the opened store in a VectorDatabase and casts it to Python; the store moves into a shared
// StoreHandle, which iterators hold as well.
nb::object make_database(VectorStore store, std::string path, size_t dimensions, bool is_persistent,
                         nb::handle embedding_fn) {
  VectorDatabase database;
  database.is_multi_vector = store.is_multi_vector();
  database.inner = std::make_shared<StoreHandle>(std::move(store));
  database.path = std::move(path);
  database.dimensions = dimensions;
  database.is_persistent = is_persistent;
  // A missing embedding_fn handle becomes None, which the record methods check before embedding
  // documents.
  database.embedding_fn = nb::borrow(embedding_fn.is_valid() ? embedding_fn : nb::none().ptr());
  nb::object object = nb::cast(std::move(database));
  // Only persistent databases are registered to be closed at interpreter exit; an in-memory
  // store's flush saves nothing.
  if (is_persistent) close_at_exit(object);
  return object;
}

// The path as text: a str, or an os.PathLike (pathlib.Path) that gives one.
std::string path_text(nb::handle path) {
  // A str is taken as is. Any other object with __fspath__ goes through PyOS_FSPath, whose result
  // must still pass require_str.
  if (!PyUnicode_Check(path.ptr()) && PyObject_HasAttrString(path.ptr(), "__fspath__")) {
    nb::object text = nb::steal(PyOS_FSPath(path.ptr()));
    // A null result means __fspath__ raised, and that Python exception is rethrown unchanged.
    if (!text.is_valid()) throw nb::python_error();
    return require_str(text, {kOpen, "path"});
  }
  return require_str(path, {kOpen, "path"});
}

nb::object open_database(nb::handle path_obj, nb::handle dimensions_obj, nb::handle m_obj,
                         nb::handle ef_construction_obj, nb::handle ef_search_obj,
                         nb::handle quantization, nb::handle metric_obj, nb::handle multi_vector,
                         nb::handle config_obj, nb::handle embedding_fn, nb::handle rescore_obj,
                         nb::handle oversample_obj) {
  // Argument types first: a wrong type is a TypeError naming the argument.
  const std::string path = path_text(path_obj);
  const uint64_t dimensions = require_u64(dimensions_obj, {kOpen, "dimensions"});
  const auto m = optional_u64(m_obj, {kOpen, "m"});
  const auto ef_construction = optional_u64(ef_construction_obj, {kOpen, "ef_construction"});
  const auto ef_search = optional_u64(ef_search_obj, {kOpen, "ef_search"});
  const auto metric_text = optional_str(metric_obj, {kOpen, "metric"});
  const auto config = optional_dict(config_obj, {kOpen, "config"});
  const auto rescore = optional_bool(rescore_obj, {kOpen, "rescore"});
  const auto oversample = optional_float(oversample_obj, {kOpen, "oversample"});

  // Value checks follow all type checks, in this order: m outside 4..64, then the quantization
  // value, then ef_construction below m.
  if (m && (*m < 4 || *m > 64)) {
    throw nb::value_error(fmt::format("m must be between 4 and 64, got {}", *m).c_str());
  }
  const bool quantize = parse_quantization(quantization);
  if (m && ef_construction && *ef_construction < *m) {
    throw nb::value_error(
        fmt::format("ef_construction ({}) must be >= m ({})", *ef_construction, *m).c_str());
  }
  std::optional<Metric> metric;
  if (metric_text) metric = value_or_raise(parse_metric(*metric_text));
  // A dimensions of 0, the default, stands for 128; further down, an existing store's own recorded
  // dimension takes precedence.
  const size_t dims = dimensions != 0 ? dimensions : 128;
  const std::optional<MultiVectorConfig> multi_vector_config = parse_multi_vector(multi_vector);
  if (multi_vector_config && quantize) {
    throw nb::value_error("Multi-vector stores don't support quantization yet");
  }
  // Quantization pairs only with L2. An unset metric passes this check, because only a metric that
  // was given is compared.
  if (quantize && metric && *metric != Metric::L2) {
    throw nb::value_error(
        fmt::format("Quantization only supports L2 distance, got metric='{}'", *metric_text)
            .c_str());
  }

  VectorStoreOptions options;
  options.dimensions = dims;
  options.m = m;
  options.ef_construction = ef_construction;
  options.ef_search = ef_search;
  options.quantization = quantize;
  options.metric = metric;
  options.rescore = rescore;
  // oversample is set only when it is given, narrowed from Python's double to float.
  if (oversample) options.oversample = static_cast<float>(*oversample);
  // Settings given on their own win over the same ones in config.
  if (config && !multi_vector_config) {
    // Skipped for multi-vector stores, whose options are replaced wholesale just below.
    value_or_raise(merge_store_config(pyobject_to_json(*config), options));
  }
  // A multi-vector store's settings follow from its encoding; `dimensions`
  // is the tokens'.
  if (multi_vector_config) {
    // This assignment discards the m, ef, quantization, metric, rescore and oversample set above;
    // only dims and the multi-vector config shape the options.
    options = value_or_raise(multi_vector_store_options(dims, *multi_vector_config));
  }

  // The interpreter lock is released while the files are opened or created, so other Python
  // threads keep running meanwhile.
  Result<OpenedStore> opened = [&] {
    nb::gil_scoped_release release;
    return open_store(path, options);
  }();
  OpenedStore store = value_or_raise(std::move(opened));
  // The path named a file that is not a vellox database, so a memory-only store was opened in its
  // place, and a RuntimeWarning reports this.
  if (store.stands_in_for_other_file) {
    const std::string warning = fmt::format(
        "'{}' is an existing file that is not a vellox database; the database opened in its "
        "place lives only in memory",
        path);
    // A nonzero return means the warning became an exception, for example under a warnings filter
    // set to error; it is raised and no database is returned.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw nb::python_error();
  }
  // An existing single-vector database is not converted. The check runs after opening because only
  // the opened store knows its kind.
  if (multi_vector_config && !store.store.is_multi_vector()) {
    throw nb::value_error("Cannot open existing single-vector database with multi_vector=True");
  }
  // For multi-vector stores the recorded size is the token dimension. Example: dimensions=0 on an
  // existing 384-dimension store gives 384; a store reporting 0 falls back to dims, which is 128
  // if 0 was passed.
  const size_t stored =
      store.store.is_multi_vector() ? store.store.token_dimension() : store.store.dimensions();
  const bool is_persistent = store.store.is_persistent();
  return make_database(std::move(store.store), path, stored != 0 ? stored : dims, is_persistent,
                       embedding_fn);
}

}  // namespace

void register_open(nb::module_& module) {
  // The .none() markings let None through to path_text and require_u64 instead of having
  // nanobind's own argument check reject it.
  module.def("open", &open_database, nb::arg("path").none(), nb::arg("dimensions").none() = 0,
             nb::arg("m") = nb::none(), nb::arg("ef_construction") = nb::none(),
             nb::arg("ef_search") = nb::none(), nb::arg("quantization") = nb::none(),
             nb::arg("metric") = nb::none(), nb::arg("multi_vector") = nb::none(),
             nb::arg("config") = nb::none(), nb::arg("embedding_fn") = nb::none(),
             nb::arg("rescore") = nb::none(), nb::arg("oversample") = nb::none(),
             "Opens or creates a database; \":memory:\" gives a store that lives only in "
             "memory.\n\n"
             "metric: l2 (or euclidean), cosine (or cos), dot (or ip, inner_product). "
             "config={\"hnsw\": {\"m\", \"ef_construction\", \"ef_search\"}} sets what the "
             "arguments of those names leave unset. multi_vector: True, or a dict of "
             "repetitions, partition_bits, seed, d_proj and pool_factor, creates a store of "
             "documents made of token embeddings (dimensions is the token dimension).\n\n"
             "The path is resolved once, here (a symbolic link to the main file opens its "
             "target), and a database still open at a normal interpreter exit is closed then.");
}

}  // namespace vellox::python
