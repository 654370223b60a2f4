// CRC-32 with the IEEE polynomial, as zlib computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellox {

uint32_t crc32(std::span<const std::byte> bytes);
// Continues a running checksum over more bytes.
uint32_t crc32_extend(uint32_t crc, std::span<const std::byte> bytes);
// The checksum of two byte runs one after the other, from the checksum of
// each (so that pieces can be checksummed in parallel).
uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace vellox
