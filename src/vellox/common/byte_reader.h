// Reads stored bytes at a moving position: little-endian fixed-width values
// (little_endian.h), varints where a format has them, and byte ranges. It
// never reads past its input; a count or length is checked against the
// bytes left (and a caller's limit) before anything is allocated for it.
// Every reader of a file format reads through it.
//
// Input that ends inside a value is one error, ErrorKind::Corruption, worded
// as the format documents it (ShortInput).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vellox/common/little_endian.h"
#include "vellox/common/result.h"

namespace vellox {

inline constexpr const char* kFillWholeBuffer = "failed to fill whole buffer";
inline constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr const char* kVarintNotTerminated = "Variable-length integer did not terminate";

// How a format words input that ends inside a value.
enum class ShortInput : uint8_t {
  kFillWholeBuffer,  // kFillWholeBuffer: log payloads, the metadata index
  kEndOfBuffer,      // kEndOfBuffer: the compact encoding
  kNeedBytes,        // "Data too short: need {} bytes at position {}, have {}": segment files
};

// The error for `needed` bytes wanted at `position` of an input of `size`.
Error short_input_error(ShortInput wording, uint64_t needed, size_t position, size_t size);

class ByteReader {
 public:
  ByteReader(std::span<const std::byte> input, ShortInput wording)
      : input_(input), wording_(wording) {}

  template <FixedWidth T>
  Result<T> get() {
    VELLOX_ASSIGN_OR_RETURN(const auto bytes, get_bytes(sizeof(T)));
    return load_le<T>(bytes);
  }
  Result<uint8_t> get_u8() { return get<uint8_t>(); }
  Result<uint16_t> get_u16() { return get<uint16_t>(); }
  Result<uint32_t> get_u32() { return get<uint32_t>(); }
  Result<uint64_t> get_u64() { return get<uint64_t>(); }
  Result<float> get_f32() { return get<float>(); }
  Result<double> get_f64() { return get<double>(); }

  // The next `count` bytes, a view into the input.
  Result<std::span<const std::byte>> get_bytes(uint64_t count) {
    if (count > remaining()) return fail(short_input_error(wording_, count, position_, size()));
    const auto bytes = input_.subspan(position_, static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return bytes;
  }

  // The next `count` bytes, or the error on_short() returns (the format's
  // own, naming the part the input ends in) when fewer are left.
  template <typename OnShort>
  Result<std::span<const std::byte>> get_bytes_or(uint64_t count, OnShort&& on_short) {
    if (count > remaining()) return fail(on_short());
    return get_bytes(count);
  }
  template <FixedWidth T, typename OnShort>
  Result<T> get_or(OnShort&& on_short) {
    VELLOX_ASSIGN_OR_RETURN(const auto bytes, get_bytes_or(sizeof(T), on_short));
    return load_le<T>(bytes);
  }

  // `count` values of T; the bytes are checked to be there before the
  // vector is allocated.
  template <FixedWidth T>
  Result<std::vector<T>> get_array(uint64_t count) {
    if (count > remaining() / sizeof(T)) {
      // The product may not fit 64 bits; the message names what fits.
      const uint64_t needed = count <= UINT64_MAX / sizeof(T) ? count * sizeof(T) : UINT64_MAX;
      return fail(short_input_error(wording_, needed, position_, size()));
    }
    VELLOX_ASSIGN_OR_RETURN(const auto bytes, get_bytes(count * sizeof(T)));
    std::vector<T> values(static_cast<size_t>(count));
    if constexpr (std::endian::native == std::endian::little) {
      if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = load_le<T>(bytes.subspan(i * sizeof(T)));
      }
    }
    return values;
  }

  // A varint of at most `max_bytes` bytes whose last byte allowed is at most
  // `max_last_byte` (the bits of the type's width); longer forms than the
  // shortest are accepted. Fails with kVarintNotTerminated.
  Result<uint64_t> get_varint(unsigned max_bytes, uint8_t max_last_byte);

  // A u32 count or length, refused with over_limit(value) (which returns
  // the format's error) above `limit`, before anything is sized by it.
  template <typename OverLimit>
  Result<uint32_t> get_u32_at_most(uint64_t limit, OverLimit&& over_limit) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t value, get_u32());
    if (value > limit) return fail(over_limit(value));
    return value;
  }

  size_t position() const { return position_; }
  size_t remaining() const { return input_.size() - position_; }
  size_t size() const { return input_.size(); }

 private:
  std::span<const std::byte> input_;
  size_t position_ = 0;
  ShortInput wording_;
};

}  // namespace vellox
