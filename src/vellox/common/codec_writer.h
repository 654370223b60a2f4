// Writer of the compact binary encoding used for structured records inside
// our files (the main file's manifest, graph parameters, auxiliary indexes).
//
// The encoding has no field names, type tags, framing or checksum; a record
// is its fields in declaration order, each written by the rule of its type:
//
//   u8                    one raw byte
//   bool                  one byte, 0 or 1
//   u16, u32, u64, size   varint: 7-bit groups, least significant first, high
//                         bit set on every byte but the last; shortest form
//   signed integer        zigzag (0, -1, 1, -2 -> 0, 1, 2, 3), then varint
//   f32, f64              IEEE-754 bits, little-endian
//   optional<T>           0, or 1 followed by the value
//   string                varint byte length, then UTF-8 bytes
//   bytes                 varint length, then the bytes
//   sequence, map         varint element count, then each element (a map
//                         entry is its key then its value)
//   tuple                 its elements in order, no count
//   enumeration           varint index of the variant in declaration order,
//                         then the variant's payload
//   Roaring bitmap        bytes holding the portable Roaring serialization
//
// Example: the record (size 16, size 200, f32 0.5, u64 300, u8 16) is
// 10 C8 01 00 00 00 3F AC 02 10.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/common/byte_writer.h"

namespace vellox {

class CodecWriter {
 public:
  void put_u8(uint8_t value) { out_.put_u8(value); }
  void put_bool(bool value) { put_u8(value ? 1 : 0); }
  // Every unsigned integer wider than 8 bits, and every size or count.
  void put_varint(uint64_t value) { out_.put_varint(value); }
  void put_zigzag(int64_t value);
  void put_f32(float value) { out_.put_f32(value); }
  void put_f64(double value) { out_.put_f64(value); }
  void put_option_tag(bool present) { put_u8(present ? 1 : 0); }
  void put_string(std::string_view text);
  void put_bytes(std::span<const std::byte> bytes);
  void put_count(size_t count) { put_varint(count); }
  void put_enum_index(uint32_t index) { put_varint(index); }
  void put_bitmap(const Bitmap& bitmap);

  const std::vector<std::byte>& bytes() const { return out_.bytes(); }
  std::vector<std::byte> take() { return out_.take(); }

 private:
  ByteWriter out_;
};

}  // namespace vellox
