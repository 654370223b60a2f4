/*
 * Checks one record against the limits declared beside it and returns the first one broken as
 * ErrorKind::InvalidArgument. The order is the id's length, then its UTF-8, then the dimension,
 * then the metadata length.
 */
#include "vellox/storage/record_limits.h"

#include "vellox/common/utf8.h"

namespace vellox {
namespace {

std::unexpected<Error> over_limit(const char* what, uint64_t value, uint64_t limit) {
  return fail(Error(ErrorKind::InvalidArgument,
                    fmt::format("{} {} exceeds maximum {}", what, value, limit)));
}

}  // namespace

Status check_record_id(std::string_view id) {
  if (id.size() > kMaxIdLength) return over_limit("ID length", id.size(), kMaxIdLength);
  // Length is checked first, so an overlong id is reported by its size without being scanned for
  // UTF-8.
  if (!is_valid_utf8(id)) {
    return fail(Error(ErrorKind::InvalidArgument, "stream did not contain valid UTF-8"));
  }
  return ok();
}

Status check_record_limits(std::string_view id, size_t dimension, size_t metadata_length) {
  VELLOX_TRY(check_record_id(id));
  if (dimension > kMaxVectorDimension) {
    return over_limit("Vector dimension", dimension, kMaxVectorDimension);
  }
  if (metadata_length > kMaxMetadataLength) {
    return over_limit("Metadata length", metadata_length, kMaxMetadataLength);
  }
  return ok();
}

}  // namespace vellox
