// Edge metadata as stored text: compact JSON, read back with a bound on its
// nesting so that no stored value can make the JSON routines (which recurse
// once per level) run deep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vellox/common/json.h"
#include "vellox/common/result.h"

namespace vellox {

// Compact JSON text; fails with ErrorKind::InvalidArgument "Failed to
// serialize edge metadata: {}" for a value the JSON writer refuses (a string
// that is not UTF-8).
Result<std::string> edge_metadata_text(const Json& metadata);

// The value of stored metadata text. Text that does not parse, holds
// anything but JSON whitespace after the value, or nests deeper than
// kMaxMetadataDepth reads as no metadata: a damaged annotation never costs
// the edge.
std::optional<Json> parse_edge_metadata(std::string_view text);

}  // namespace vellox
