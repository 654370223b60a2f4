/*
 * Turns edge metadata into compact JSON text and back; a bracket scan rejects text nested past
 * kMaxMetadataDepth before the parser sees it.
 */
#include "vellox/graph/edge_metadata.h"

#include <cstddef>

namespace vellox {
namespace {

// The deepest nesting of arrays and objects in `text`, counting only
// brackets outside strings. Stops counting once past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote cannot end the string early.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<std::string> edge_metadata_text(const Json& metadata) {
  try {
    return metadata.dump();
  } catch (const std::exception& e) {
    return make_error(ErrorKind::InvalidArgument, "Failed to serialize edge metadata: {}",
                      e.what());
  }
}

std::optional<Json> parse_edge_metadata(std::string_view text) {
  // Example: with a limit of 2, "[[[1]]]" reaches depth 3, the scan stops there, and the text is
  // refused before Json::parse would recurse into it.
  if (nesting_depth(text, kMaxMetadataDepth) > kMaxMetadataDepth) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vellox
