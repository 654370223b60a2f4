// Builds stored bytes: little-endian fixed-width values (little_endian.h),
// varints where a format has them, and raw bytes. Every writer of a file
// format writes through it, so byte order and widths are decided here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "vellox/common/little_endian.h"

namespace vellox {

class ByteWriter {
 public:
  template <FixedWidth T>
  void put(T value) {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le<T>(std::span(out_).subspan(at), value);
  }
  void put_u8(uint8_t value) { out_.push_back(static_cast<std::byte>(value)); }
  void put_u16(uint16_t value) { put(value); }
  void put_u32(uint32_t value) { put(value); }
  void put_u64(uint64_t value) { put(value); }
  void put_f32(float value) { put(value); }
  void put_f64(double value) { put(value); }
  // 7-bit groups, least significant first, the high bit set on every byte
  // but the last; the shortest form.
  void put_varint(uint64_t value) {
    while (value >= 0x80) {
      put_u8(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    put_u8(static_cast<uint8_t>(value));
  }
  void put_bytes(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    const size_t at = out_.size();
    out_.resize(at + bytes.size());
    std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }
  void put_text(std::string_view text) { put_bytes(std::as_bytes(std::span(text))); }
  // Floats in bulk (a vector), each as put_f32 would write it.
  void put_f32s(std::span<const float> values);
  void put_zeros(size_t count) { out_.resize(out_.size() + count); }
  // Zero bytes up to the next multiple of `alignment`.
  void pad_to(size_t alignment) {
    out_.resize((out_.size() + alignment - 1) / alignment * alignment);
  }

  size_t size() const { return out_.size(); }
  const std::vector<std::byte>& bytes() const { return out_; }
  std::vector<std::byte> take() { return std::move(out_); }

 private:
  std::vector<std::byte> out_;
};

}  // namespace vellox
