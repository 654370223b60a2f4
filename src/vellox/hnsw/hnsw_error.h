// The errors of graph and segment operations: each factory gives a fixed
// message text and the kind callers branch on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellox/common/result.h"

namespace vellox::hnsw::graph_error {

Error dimension_mismatch(size_t expected, size_t actual);
Error vector_not_found(uint32_t id);
Error node_not_found(uint32_t id);
Error invalid_level(size_t level, size_t max_levels);
Error empty_index();
Error invalid_search_params(size_t k, size_t ef);
Error invalid_vector();
Error invalid_batch_size(size_t size);
Error storage(std::string_view detail);
// A storage error for stored bytes that fail a check (a damaged file).
Error storage_corruption(std::string_view detail);
Error serialization(std::string_view detail);
Error io(std::string_view detail);
Error invalid_params(std::string_view detail);
Error internal(std::string_view detail);

}  // namespace vellox::hnsw::graph_error
