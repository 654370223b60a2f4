#include "vellox/storage/codec_reader.h"

#include <cstring>
#include <string_view>

#include "vellox/storage/portable_bitmap.h"
#include "vellox/storage/utf8.h"

namespace vellox {
namespace {

std::unexpected<Error> corrupt(const char* message) {
  return fail(Error(ErrorKind::Corruption, message));
}

}  // namespace

std::unexpected<Error> codec_malformed(std::string_view detail) {
  return make_error(ErrorKind::Corruption, "Deserialization failed: {}", detail);
}

Result<std::span<const std::byte>> CodecReader::take(uint64_t length) {
  if (length > remaining()) return corrupt(kCodecEndOfBuffer);
  auto bytes = input_.subspan(position_, static_cast<size_t>(length));
  position_ += static_cast<size_t>(length);
  return bytes;
}

Result<uint8_t> CodecReader::get_u8() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, take(1));
  return std::to_integer<uint8_t>(bytes[0]);
}

Result<bool> CodecReader::get_bool() {
  VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
  if (byte > 1) return corrupt(kCodecBadBool);
  return byte == 1;
}

Result<uint64_t> CodecReader::get_varint(int max_bytes, uint8_t max_last_byte) {
  uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
    if (i == max_bytes - 1) {
      // The last byte a type allows must end the varint and must not carry
      // bits beyond the type's width.
      if (byte > max_last_byte) return corrupt(kCodecBadVarint);
      return value | (uint64_t{byte} << (7 * i));
    }
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return corrupt(kCodecBadVarint);
}

Result<uint16_t> CodecReader::get_u16() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t value, get_varint(3, 0x03));
  return static_cast<uint16_t>(value);
}

Result<uint32_t> CodecReader::get_u32() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t value, get_varint(5, 0x0F));
  return static_cast<uint32_t>(value);
}

Result<uint64_t> CodecReader::get_u64() { return get_varint(10, 0x01); }

Result<int32_t> CodecReader::get_i32() {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t raw, get_u32());
  return static_cast<int32_t>((raw >> 1) ^ (~(raw & 1) + 1));
}

Result<int64_t> CodecReader::get_i64() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t raw, get_u64());
  return static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
}

Result<float> CodecReader::get_f32() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, take(sizeof(float)));
  float value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

Result<double> CodecReader::get_f64() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, take(sizeof(double)));
  double value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

Result<bool> CodecReader::get_option_tag() {
  VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
  if (byte > 1) return corrupt(kCodecBadOption);
  return byte == 1;
}

Result<std::string> CodecReader::get_string() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, get_bytes());
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return corrupt(kCodecBadUtf8);
  return text;
}

Result<std::span<const std::byte>> CodecReader::get_bytes() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, get_u64());
  return take(length);
}

Result<uint32_t> CodecReader::get_enum_index(uint32_t variant_count) {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t index, get_u64());
  if (index > UINT32_MAX) return corrupt(kCodecEnumTooLarge);
  if (index >= variant_count) {
    return codec_malformed(
        fmt::format("unknown variant index {}, expected one of {}", index, variant_count));
  }
  return static_cast<uint32_t>(index);
}

Result<Bitmap> CodecReader::get_bitmap() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, get_bytes());
  auto bitmap = decode_portable_bitmap(bytes);
  if (!bitmap) return codec_malformed(bitmap.error().message());
  return std::move(*bitmap);
}

}  // namespace vellox
