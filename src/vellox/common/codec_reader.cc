/*
 * Decodes the compact encoding on top of a ByteReader that words short input as the end of buffer.
 * Raw bytes and floats pass straight through. Wider integers are varints bounded per width, and
 * signed ones are zigzag-decoded. Strings, byte runs and bitmaps are a u64 length followed by that
 * many bytes, and violations become Corruption errors.
 */
#include "vellox/common/codec_reader.h"

#include <string_view>

#include "vellox/common/portable_bitmap.h"
#include "vellox/common/utf8.h"

namespace vellox {
namespace {

std::unexpected<Error> corrupt(const char* message) {
  return fail(Error(ErrorKind::Corruption, message));
}

}  // namespace

std::unexpected<Error> codec_malformed(std::string_view detail) {
  // Prefixes the detail with "Deserialization failed: ".
  return make_error(ErrorKind::Corruption, "Deserialization failed: {}", detail);
}

Result<uint8_t> CodecReader::get_u8() { return in_.get_u8(); }

Result<bool> CodecReader::get_bool() {
  VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
  if (byte > 1) return corrupt(kCodecBadBool);
  return byte == 1;
}

Result<uint16_t> CodecReader::get_u16() {
  // Three bytes with a last byte of at most 0x03 carry 7+7+2 = 16 bits, so the cast loses nothing;
  // likewise 5 bytes with 0x0F give 32 bits.
  VELLOX_ASSIGN_OR_RETURN(const uint64_t value, in_.get_varint(3, 0x03));
  return static_cast<uint16_t>(value);
}

Result<uint32_t> CodecReader::get_u32() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t value, in_.get_varint(5, 0x0F));
  return static_cast<uint32_t>(value);
}

Result<uint64_t> CodecReader::get_u64() { return in_.get_varint(10, 0x01); }

Result<int32_t> CodecReader::get_i32() {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t raw, get_u32());
  // ~(raw & 1) + 1 is 0 for even raw and all ones for odd raw. So raw 2 gives 1, and raw 3 gives 1
  // xor all ones, which is -2.
  return static_cast<int32_t>((raw >> 1) ^ (~(raw & 1) + 1));
}

Result<int64_t> CodecReader::get_i64() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t raw, get_u64());
  return static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
}

Result<float> CodecReader::get_f32() { return in_.get_f32(); }

Result<double> CodecReader::get_f64() { return in_.get_f64(); }

Result<bool> CodecReader::get_option_tag() {
  VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
  if (byte > 1) return corrupt(kCodecBadOption);
  return byte == 1;
}

Result<std::string> CodecReader::get_string() {
  VELLOX_ASSIGN_OR_RETURN(auto bytes, get_bytes());
  // An invalid sequence is refused as Corruption with kCodecBadUtf8 after the copy.
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return corrupt(kCodecBadUtf8);
  return text;
}

Result<std::span<const std::byte>> CodecReader::get_bytes() {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t length, get_u64());
  // ByteReader refuses a length larger than the bytes left before taking any view.
  return in_.get_bytes(length);
}

Result<uint32_t> CodecReader::get_enum_index(uint32_t variant_count) {
  VELLOX_ASSIGN_OR_RETURN(const uint64_t index, get_u64());
  // An index beyond 32 bits gets its own message. One that fits but is not below variant_count is
  // malformed; for example, index 3 with 3 variants.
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
  // A bitmap that fails to decode keeps its error's message inside the generic malformed wrapper.
  if (!bitmap) return codec_malformed(bitmap.error().message());
  return std::move(*bitmap);
}

}  // namespace vellox
