// Reader of the compact binary encoding (the format is described in
// codec_writer.h). It never reads past its input, and every length or count
// is checked against the bytes left before anything is allocated for it.
//
// Varints are accepted in longer-than-shortest forms as long as they fit the
// type: at most 3 bytes for 16 bits (last byte <= 0x03), 5 for 32 bits
// (last byte <= 0x0F) and 10 for 64 bits (last byte <= 0x01).
//
// Every failure is ErrorKind::Corruption with one of the messages below;
// callers wrap it with their own context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vellox/common/bitmap.h"
#include "vellox/common/byte_reader.h"
#include "vellox/common/result.h"

namespace vellox {

inline constexpr const char* kCodecEndOfBuffer = kEndOfBuffer;
inline constexpr const char* kCodecBadVarint = kVarintNotTerminated;
inline constexpr const char* kCodecBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr const char* kCodecBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr const char* kCodecBadOption = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr const char* kCodecEnumTooLarge = "Enum discriminant is too large for 32 bits";

// Decoded sequences and maps reserve room for at most this many bytes of
// elements up front and grow one element at a time beyond it, so a corrupt
// count cannot force a huge allocation before the input runs out.
inline constexpr size_t kCodecMaxReserveBytes = size_t{1} << 20;

template <typename T>
size_t codec_reserve_limit(uint64_t count) {
  return static_cast<size_t>(std::min<uint64_t>(count, kCodecMaxReserveBytes / sizeof(T)));
}

class CodecReader {
 public:
  explicit CodecReader(std::span<const std::byte> input) : in_(input, ShortInput::kEndOfBuffer) {}

  Result<uint8_t> get_u8();
  Result<bool> get_bool();
  Result<uint16_t> get_u16();
  Result<uint32_t> get_u32();
  Result<uint64_t> get_u64();
  Result<int32_t> get_i32();
  Result<int64_t> get_i64();
  Result<float> get_f32();
  Result<double> get_f64();
  // True when the optional value is present (and follows).
  Result<bool> get_option_tag();
  Result<std::string> get_string();
  // A view into the input; valid as long as the input is.
  Result<std::span<const std::byte>> get_bytes();
  // A sequence or map count. The count is not bounded here: decode loops
  // reserve with codec_reserve_limit and stop at the first missing element.
  Result<uint64_t> get_count() { return get_u64(); }
  // An enumeration index; an index at or above `variant_count` is malformed.
  Result<uint32_t> get_enum_index(uint32_t variant_count);
  Result<Bitmap> get_bitmap();

  size_t position() const { return in_.position(); }
  size_t remaining() const { return in_.remaining(); }

 private:
  ByteReader in_;
};

// The generic message for values that decode but mean nothing.
std::unexpected<Error> codec_malformed(std::string_view detail);

}  // namespace vellox
