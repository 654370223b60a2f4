// Crossings between Python objects and store values: metadata to and from
// JSON, sequences and NumPy arrays to float vectors, results to dicts, and
// the embedding function's calling convention. Everything here runs with the
// interpreter lock held and no store lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "arguments.h"
#include "vellox/common/json.h"
#include "vellox/distance/metric.h"
#include "vellox/store/types.h"

namespace vellox::python {

// Fails with ValueError for an unsupported type or a value nested deeper
// than kMaxMetadataDepth (a value that contains itself is one), and with the
// interpreter's TypeError for a dict key that is not a str.
Json pyobject_to_json(nb::handle obj);

// A count of values a conversion may still produce. Shared lists and dicts
// are converted once per reference, so a value built by doubling one list
// a few dozen times unfolds into billions of values while staying shallow;
// a budget refuses it after a bounded amount of work.
class ConversionBudget {
 public:
  // Raises ValueError `message` once more than `limit` units are spent.
  ConversionBudget(size_t limit, std::string message)
      : remaining_(limit), message_(std::move(message)) {}

  void spend() {
    if (remaining_ == 0) throw nb::value_error(message_.c_str());
    --remaining_;
  }

 private:
  size_t remaining_;
  std::string message_;
};

// As above, spending one unit of `budget` per value converted (every dict,
// list and scalar).
Json pyobject_to_json(nb::handle obj, ConversionBudget& budget);
// A dict key as UTF-8; TypeError "'{type}' object cannot be converted to
// 'str'" for a key that is not a str.
std::string dict_key(PyObject* key);
nb::object json_to_pyobject(const Json& value);

// A 1-D float32 array is copied in one block (a non-contiguous one is
// refused); anything else goes through element-wise conversion. Fails with
// ValueError.
Vector extract_query_vector(nb::handle obj);
// As extract_query_vector, but a value that is not a sequence of numbers is a
// TypeError naming the argument.
Vector require_vector(nb::handle obj, ArgName name);
// The rows of a batch of vectors, copied into one buffer the call owns.
// The store checks and stores this copy, never the caller's memory, so a
// thread that writes into the caller's array meanwhile cannot slip a value
// past the store's checks.
class VectorRows {
 public:
  VectorRows() = default;
  explicit VectorRows(const std::vector<Vector>& rows);
  // `values` holds `rows` rows of `cols` floats each, one after the other.
  VectorRows(std::vector<float> values, size_t rows, size_t cols);

  size_t size() const { return starts_.size() - 1; }
  std::span<const float> row(size_t i) const {
    return {values_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  std::vector<std::span<const float>> row_views() const;

 private:
  std::vector<float> values_;
  std::vector<size_t> starts_{0};  // row i is values_[starts_[i], starts_[i + 1])
};

// A 2-D float32 array (C or Fortran order, logical rows) or a sequence of
// sequences of numbers; anything else is a TypeError naming the argument.
VectorRows require_vectors(nb::handle obj, ArgName name);
// The queries of a batch search, copied into one block; fails with ValueError.
VectorRows extract_batch_queries(nb::handle obj);

// A set of token embeddings (a multi-vector document or query), one row per
// token, copied: a C-contiguous 2-D float32 array ("2D array must be
// contiguous" otherwise) or a list of sequences of numbers; anything else
// fails with ValueError "multi-vector query must be a 2D numpy array or list
// of lists". Rows are checked by the store.
VectorRows extract_multi_vector_query(nb::handle obj);

// Calls fn(list_of_texts) and returns one vector per text.
std::vector<Vector> call_embedding_fn(nb::handle fn, const std::vector<std::string>& texts);

// One dict per result: "id", "distance", "score", "metadata".
nb::list results_to_py(const std::vector<SearchResult>& results);
// One results_to_py list per entry, in order, built with the collector paused.
nb::list result_lists_to_py(std::span<const std::vector<SearchResult>* const> lists);

// Pauses the cyclic garbage collector while many new objects are built at
// once (the result lists of a batch search): collections started partway
// would walk the growing, acyclic result again and again, full collections
// included. The code run meanwhile calls no Python code and keeps the
// interpreter lock, so no other code sees the collector paused. A collector
// that was off stays off.
class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool resume_ = false;
};
nb::dict record_to_py(const std::string& id, const Vector& vector, const Json& metadata);

// One item of a list given to set().
struct ParsedItem {
  std::string id;
  Vector vector;  // empty while it is still to be embedded from `document`
  Json metadata;
  std::optional<std::string> text;
  std::optional<std::string> document;
};

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle list);

}  // namespace vellox::python
