// Little-endian values at a moving position of a byte array, for the
// segment file header and auxiliary block. Never reads past the array;
// a value cut short is a Corruption error naming the shortfall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "vellox/common/result.h"

namespace vellox {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  template <typename T>
  requires std::is_arithmetic_v<T> Result<T> read() {
    VELLOX_ASSIGN_OR_RETURN(const auto raw, read_bytes(sizeof(T)));
    T value;
    std::memcpy(&value, raw.data(), sizeof(T));
    return value;
  }

  Result<std::span<const std::byte>> read_bytes(uint64_t count) {
    if (count > bytes_.size() - position_) {
      return make_error(ErrorKind::Corruption,
                        "Data too short: need {} bytes at position {}, have {}", count, position_,
                        bytes_.size());
    }
    const auto out = bytes_.subspan(position_, static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return out;
  }

  size_t position() const { return position_; }
  void seek(size_t position) { position_ = std::min(position, bytes_.size()); }

 private:
  std::span<const std::byte> bytes_;
  size_t position_ = 0;
};

}  // namespace vellox
