// What one record may hold: the single table of limits for every kind of
// record data. Each write path refuses a record outside them before
// anything changes, and each file that stores records (the log, the
// records snapshot, the main file) is read with these same limits, so no
// write that was accepted can leave a file its reader refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellox/common/result.h"

namespace vellox {

// Bytes of an id, which must also be well-formed UTF-8.
inline constexpr uint64_t kMaxIdLength = 65536;
// Components of a vector, and of a vector in a quantized store (the most
// its quantizer can be trained on).
inline constexpr uint64_t kMaxVectorDimension = 1048576;
inline constexpr uint64_t kMaxQuantizedVectorDimension = 65535;
// Bytes of a record's metadata as compact JSON text.
inline constexpr uint64_t kMaxMetadataLength = 16777216;

// ErrorKind::InvalidArgument with the readers' own messages: "ID length {}
// exceeds maximum {}" or "stream did not contain valid UTF-8".
Status check_record_id(std::string_view id);
// check_record_id, then "Vector dimension {} exceeds maximum {}" and
// "Metadata length {} exceeds maximum {}".
Status check_record_limits(std::string_view id, size_t dimension, size_t metadata_length);

}  // namespace vellox
