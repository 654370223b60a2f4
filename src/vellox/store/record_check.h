// The write-time check of one record against the record limits. Every
// write path (single, batch, update) runs it on every record before it
// changes anything, so a refused write leaves the store as it was and no
// accepted record can be one a file reader would refuse.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vellox/common/json.h"
#include "vellox/common/result.h"

namespace vellox {

// Compact JSON text of a metadata value. The JSON library reports values it
// cannot encode (a string that is not UTF-8) by throwing; that becomes
// ErrorKind::InvalidArgument here.
Result<std::string> metadata_text(const Json& metadata);

// The record's metadata text once the id, the vector's length and that
// text are within the record limits (check_record_limits' errors).
Result<std::string> checked_metadata_text(std::string_view id, size_t dimension,
                                          const Json& metadata);

// The in-memory value of stored metadata text. Absent text (a record logged
// or stored without metadata) is what the write path keeps for a record
// written without metadata, so filters answer the same after a reopen.
// Text that does not parse (stored texts are checksummed, so a foreign
// writer's value) is read as no metadata.
Json metadata_from_text(std::string_view text);

}  // namespace vellox
