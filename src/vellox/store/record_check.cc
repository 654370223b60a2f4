/*
 * Encodes metadata to compact JSON text for writing, checks that text's byte length against the
 * record limits, and decodes stored text back, falling back to a default value.
 */
#include "vellox/store/record_check.h"

#include "vellox/storage/record_limits.h"

namespace vellox {

Result<std::string> metadata_text(const Json& metadata) {
  try {
    return metadata.dump();
  } catch (const std::exception& e) {
    return make_error(ErrorKind::InvalidArgument, "Metadata cannot be serialized: {}", e.what());
  }
}

Result<std::string> checked_metadata_text(std::string_view id, size_t dimension,
                                          const Json& metadata) {
  VELLOX_ASSIGN_OR_RETURN(std::string text, metadata_text(metadata));
  VELLOX_TRY(check_record_limits(id, dimension, text.size()));
  return text;
}

Json metadata_from_text(std::string_view text) {
  // An empty view and text that fails to parse both come back as the same default value.
  if (text.empty()) return default_metadata();
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return default_metadata();
  }
}

}  // namespace vellox
