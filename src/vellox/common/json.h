// Metadata values. nlohmann's ordered `json` keeps object keys in a std::map,
// so every object lists its keys in ascending byte order, and unsigned,
// signed and float numbers stay distinct.
#pragma once

#include <nlohmann/json.hpp>

namespace vellox {

using Json = nlohmann::json;

// What a record without metadata reads as.
inline Json default_metadata() { return Json::object(); }

}  // namespace vellox
