// Metadata values. nlohmann's ordered `json` keeps object keys in a std::map,
// so every object lists its keys in ascending byte order, and unsigned,
// signed and float numbers stay distinct.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace vellox {

using Json = nlohmann::json;

// The deepest metadata value accepted: the outermost object or array is
// level 1 and each one nested inside adds a level. Conversions and the
// nlohmann copy and compare routines recurse once per level, so the bound
// keeps every stored value within a small, fixed stack depth (and turns a
// self-containing Python value into an error instead of endless descent).
inline constexpr size_t kMaxMetadataDepth = 64;

// What a record without metadata reads as.
inline Json default_metadata() { return Json::object(); }

}  // namespace vellox
