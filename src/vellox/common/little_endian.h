// Fixed-width values in stored bytes: every file is little-endian, whatever
// the machine. Floats are stored as their IEEE-754 bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace vellox {

// The unsigned integer of T's width, whose bits T's value is stored as.
template <typename T>
using StoredBits =
    std::conditional_t<sizeof(T) == 1, uint8_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t,
                                          std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <typename T>
concept FixedWidth = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                     (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// Writes `value` at out[0, sizeof(T)). REQUIRES: out.size() >= sizeof(T).
template <FixedWidth T>
void store_le(std::span<std::byte> out, T value) {
  const auto bits = std::bit_cast<StoredBits<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>(bits >> (8 * i));
}

// Reads a T from in[0, sizeof(T)). REQUIRES: in.size() >= sizeof(T).
template <FixedWidth T>
T load_le(std::span<const std::byte> in) {
  StoredBits<T> bits = 0;
  for (size_t i = sizeof(T); i-- > 0;) {
    bits = static_cast<StoredBits<T>>((bits << 8) | std::to_integer<StoredBits<T>>(in[i]));
  }
  return std::bit_cast<T>(bits);
}

// At a fixed offset of a record (a header page, a footer).
template <FixedWidth T>
void store_le_at(std::span<std::byte> out, size_t offset, T value) {
  store_le<T>(out.subspan(offset, sizeof(T)), value);
}
template <FixedWidth T>
T load_le_at(std::span<const std::byte> in, size_t offset) {
  return load_le<T>(in.subspan(offset, sizeof(T)));
}

}  // namespace vellox
