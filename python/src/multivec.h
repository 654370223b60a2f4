// The multi-vector forms of open(), set() and search(): documents and
// queries given as token embeddings.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "conversions.h"
#include "database.h"
#include "vellox/multivec/multi_vector_config.h"
#include "vellox/store/rerank.h"

namespace vellox::python {

// open()'s multi_vector argument: None or False for a single-vector store,
// True for the default configuration, or a dict of its settings.
std::optional<MultiVectorConfig> parse_multi_vector(nb::handle value);

// set(list) on a multi-vector database: dicts with "id", "vectors" (token
// embeddings) and optional "metadata", written in order; the first failure
// stops the list (documents before it stay written). Returns how many.
size_t set_multi_vector_items(const VectorDatabase& db, nb::handle list);

// A search's token query and how its results are ranked.
struct MultiVectorQuery {
  VectorRows tokens;
  Rerank rerank;
};
MultiVectorQuery convert_multi_vector_query(nb::handle query, nb::handle rerank,
                                            nb::handle rerank_factor);

}  // namespace vellox::python
