/*
 * Builds the short-input error in the wording a format chose, and decodes varints one byte at a
 * time through get_u8. Input that ends inside a varint therefore fails with the reader's own
 * short-input error.
 */
#include "vellox/common/byte_reader.h"

namespace vellox {

Error short_input_error(ShortInput wording, uint64_t needed, size_t position, size_t size) {
  switch (wording) {
    case ShortInput::kFillWholeBuffer:
      return Error(ErrorKind::Corruption, kFillWholeBuffer);
    case ShortInput::kEndOfBuffer:
      return Error(ErrorKind::Corruption, kEndOfBuffer);
    case ShortInput::kNeedBytes:
      break;
  }
  // Only kNeedBytes reaches here, and its message names the bytes wanted, the position and the
  // input size.
  return Error(
      ErrorKind::Corruption,
      fmt::format("Data too short: need {} bytes at position {}, have {}", needed, position, size));
}

Result<uint64_t> ByteReader::get_varint(unsigned max_bytes, uint8_t max_last_byte) {
  uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const uint8_t byte, get_u8());
    // The last allowed byte is compared whole, so a set continuation bit or any width overflow is
    // refused. For a u32 (5 bytes, limit 0x0F), the fifth byte supplies bits 28 to 31.
    if (i == max_bytes - 1) {
      // The last byte a type allows must end the varint and must not carry
      // bits beyond the type's width.
      if (byte > max_last_byte) return fail(Error(ErrorKind::Corruption, kVarintNotTerminated));
      return value | (uint64_t{byte} << (7 * i));
    }
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return fail(Error(ErrorKind::Corruption, kVarintNotTerminated));
}

}  // namespace vellox
