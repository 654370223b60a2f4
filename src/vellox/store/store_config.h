// The `config` object a store is opened with: settings grouped by the part
// of the store they tune. Merged into the options wherever no option was
// given on its own; a key or setting nobody reads is refused rather than
// ignored.
//
//   {"hnsw": {"m": n, "ef_construction": n, "ef_search": n}}
#pragma once

#include "vellox/common/json.h"
#include "vellox/common/result.h"
#include "vellox/store/options.h"

namespace vellox {

// Fails with InvalidValue on an unknown key or setting, on "hnsw" not being
// an object and on a setting that is not a non-negative integer.
Status merge_store_config(const Json& config, VectorStoreOptions& options);

}  // namespace vellox
