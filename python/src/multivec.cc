/*
 * Converts the Python arguments of a multi-vector store into native values. parse_multi_vector
 * reads open()'s multi_vector setting into a MultiVectorConfig, range-checking each 8-bit field
 * through byte_setting. set_multi_vector_items parses every list item with parse_document before
 * taking the store's write lock, then writes them in list order under that one lock.
 * convert_multi_vector_query turns a token query plus the rerank and rerank_factor arguments into
 * a MultiVectorQuery.
 */
#include "multivec.h"

#include <fmt/format.h>

#include "arguments.h"
#include "errors.h"
#include "store_handle.h"

namespace vellox::python {
namespace {

constexpr const char* kOpen = "open";

// A dict entry that must fit 8 bits: absent gives `fallback`, None gives
// nothing when `none_clears`.
std::optional<uint8_t> byte_setting(const nb::dict& settings, const char* key,
                                    std::optional<uint8_t> fallback, bool none_clears) {
  if (!settings.contains(key)) return fallback;
  const nb::object value = settings[key];
  if (none_clears && value.is_none()) return std::nullopt;
  const uint64_t number = require_u64(value, {kOpen, key});
  // The value arrives as a u64, so only an upper bound is needed: 255 passes, while 256 raises a
  // ValueError naming the key.
  if (number > UINT8_MAX) {
    throw nb::value_error(
        fmt::format("multi_vector '{}' must be between 0 and 255, got {}", key, number).c_str());
  }
  return static_cast<uint8_t>(number);
}

// One item of a multi-vector list, converted before any is written.
struct ParsedDocument {
  std::string id;
  VectorRows tokens;
  Json metadata;
};

// Checks run in order: dict, then 'id', then 'vectors', then non-empty tokens. Errors name the
// list index until the id is known, and the id after that.
ParsedDocument parse_document(nb::handle item, size_t index) {
  if (!PyDict_Check(item.ptr())) {
    throw nb::value_error(fmt::format("Item at index {} must be a dict", index).c_str());
  }
  const nb::dict dict = nb::borrow<nb::dict>(item);
  if (!dict.contains("id")) {
    throw nb::value_error(fmt::format("Item at index {} missing 'id' field", index).c_str());
  }
  ParsedDocument document;
  document.id = require_str(dict["id"], {"set", "id"});
  if (!dict.contains("vectors")) {
    throw nb::value_error(
        fmt::format("Item '{}' missing 'vectors' field (multi-vector store)", document.id).c_str());
  }
  document.tokens = extract_multi_vector_query(dict["vectors"]);
  if (document.tokens.size() == 0) {
    throw nb::value_error(
        fmt::format("Item '{}': 'vectors' must not be empty", document.id).c_str());
  }
  document.metadata =
      dict.contains("metadata") ? pyobject_to_json(dict["metadata"]) : default_metadata();
  return document;
}

}  // namespace

std::optional<MultiVectorConfig> parse_multi_vector(nb::handle value) {
  // None and False both mean a single-vector store. Identity checks against Py_True and Py_False
  // send 1 and 0 on to the dict check, where they raise.
  if (is_none(value) || value.ptr() == Py_False) return std::nullopt;
  if (value.ptr() == Py_True) return MultiVectorConfig{};
  if (!PyDict_Check(value.ptr())) {
    throw nb::value_error(
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
        "pool_factor}");
  }
  const nb::dict settings = nb::borrow<nb::dict>(value);
  MultiVectorConfig config;
  // The dereference holds because, with a fallback given and none_clears false, byte_setting never
  // returns nullopt; an absent key keeps the config's default.
  config.repetitions = *byte_setting(settings, "repetitions", config.repetitions, false);
  config.partition_bits = *byte_setting(settings, "partition_bits", config.partition_bits, false);
  if (settings.contains("seed")) config.seed = require_u64(settings["seed"], {kOpen, "seed"});
  // d_proj keeps its default when absent, and None clears it. pool_factor has no default, so
  // absent and None both leave it unset.
  config.d_proj = byte_setting(settings, "d_proj", config.d_proj, true);
  config.pool_factor = byte_setting(settings, "pool_factor", std::nullopt, true);
  return config;
}

size_t set_multi_vector_items(const VectorDatabase& db, nb::handle list) {
  const nb::list items = nb::borrow<nb::list>(list);
  std::vector<ParsedDocument> documents;
  documents.reserve(items.size());
  // Read by index each time: converting an item can run code that changes
  // the list.
  for (size_t i = 0; i < static_cast<size_t>(PyList_GET_SIZE(list.ptr())); ++i) {
    const nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
    documents.push_back(parse_document(item, i));
  }
  // Every item was converted above, so no Python code runs under the write lock, and one lock
  // covers the whole list.
  Result<size_t> written = write_store(db.inner, [&](VectorStore& store) -> Result<size_t> {
    size_t count = 0;
    for (ParsedDocument& document : documents) {
      const std::vector<std::span<const float>> rows = document.tokens.row_views();
      // The rows are views into document.tokens, which outlives the call; the metadata is moved in
      // because each document is written once.
      VELLOX_TRY(store.set_multi_vector(document.id, rows, std::move(document.metadata)));
      ++count;
    }
    return count;
  });
  return value_or_raise(std::move(written));
}

MultiVectorQuery convert_multi_vector_query(nb::handle query, nb::handle rerank,
                                            nb::handle rerank_factor) {
  const std::optional<bool> enabled = optional_bool(rerank, {"search", "rerank"});
  const std::optional<uint64_t> factor = optional_u64(rerank_factor, {"search", "rerank_factor"});
  MultiVectorQuery converted{extract_multi_vector_query(query), Rerank{}};
  // Only an explicit False turns reranking off, and then rerank_factor is ignored. Otherwise the
  // default Rerank{} is kept unless a factor is given; for example, rerank=None with
  // rerank_factor=4 gives with_factor(4).
  if (enabled == false) {
    converted.rerank = Rerank::off();
  } else if (factor) {
    converted.rerank = Rerank::with_factor(static_cast<size_t>(*factor));
  }
  return converted;
}

}  // namespace vellox::python
