/*
 * Wraps zlib's CRC-32 so callers pass byte spans of any size and can continue or join checksums.
 */
#include "vellox/common/crc32.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace vellox {

uint32_t crc32_extend(uint32_t crc, std::span<const std::byte> bytes) {
  uLong value = crc;
  const auto* cursor = reinterpret_cast<const Bytef*>(bytes.data());
  size_t remaining = bytes.size();
  // zlib takes a 32-bit length; feed larger inputs in chunks.
  while (remaining > 0) {
    // Chunks of at most UINT_MAX bytes are chained through the running value, giving one checksum
    // for the whole span. An empty span returns crc unchanged.
    const auto chunk = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
    value = ::crc32(value, cursor, chunk);
    cursor += chunk;
    remaining -= chunk;
  }
  return static_cast<uint32_t>(value);
}

// Starting from 0 gives the plain checksum of the bytes.
uint32_t crc32(std::span<const std::byte> bytes) { return crc32_extend(0, bytes); }

uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length) {
  // The 64-bit combine accepts a second run longer than a 32-bit length.
  return static_cast<uint32_t>(
      ::crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

}  // namespace vellox
