// A view of a set of token embeddings (a document's or a query's): `count()`
// rows of `dim` floats laid out one after another. It owns nothing.
#pragma once

#include <cstddef>
#include <span>

namespace vellox {

struct TokenMatrix {
  std::span<const float> values;
  size_t dim = 0;

  // REQUIRES: values.size() is a multiple of dim (dim > 0 when not empty).
  size_t count() const { return dim == 0 ? 0 : values.size() / dim; }
  bool empty() const { return values.empty(); }
  std::span<const float> row(size_t i) const { return values.subspan(i * dim, dim); }
};

}  // namespace vellox
