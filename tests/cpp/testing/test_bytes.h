// Byte helpers shared by the storage tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vellox {

// Uppercase two-digit values separated by single spaces, so {0x0A, 0xFF} gives "0A FF" and an
// empty span gives "".
inline std::string hex(std::span<const std::byte> bytes) {
  std::string out;
  for (std::byte b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", std::to_integer<unsigned>(b));
  }
  return out;
}

inline std::string hex_of(std::string_view text) {
  // Views the text's characters as bytes without copying them.
  return hex({reinterpret_cast<const std::byte*>(text.data()), text.size()});
}

// "10 C8 01" -> bytes.
inline std::vector<std::byte> from_hex(std::string_view text) {
  // Splits on whitespace and parses each token in base 16; std::stoul throws on a token it cannot
  // parse.
  std::vector<std::byte> out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) out.push_back(static_cast<std::byte>(std::stoul(token, nullptr, 16)));
  return out;
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return {begin, begin + text.size()};
}

inline void put_u32(std::vector<std::byte>& out, uint32_t v) {
  // Least significant byte first: 0x01020304 yields 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

inline void put_u64(std::vector<std::byte>& out, uint64_t v) {
  // The same little-endian layout over eight bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

}  // namespace vellox
