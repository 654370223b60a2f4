#include "vellox/storage/codec_writer.h"

#include <bit>
#include <cstring>

#include "vellox/storage/portable_bitmap.h"

namespace vellox {

static_assert(std::endian::native == std::endian::little,
              "files are little-endian; a big-endian build needs byte swaps here");

void CodecWriter::put_varint(uint64_t value) {
  while (value >= 0x80) {
    put_u8(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  put_u8(static_cast<uint8_t>(value));
}

void CodecWriter::put_zigzag(int64_t value) {
  put_varint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void CodecWriter::put_f32(float value) { put_raw(&value, sizeof value); }
void CodecWriter::put_f64(double value) { put_raw(&value, sizeof value); }

void CodecWriter::put_string(std::string_view text) {
  put_varint(text.size());
  put_raw(text.data(), text.size());
}

void CodecWriter::put_bytes(std::span<const std::byte> bytes) {
  put_varint(bytes.size());
  put_raw(bytes.data(), bytes.size());
}

void CodecWriter::put_bitmap(const Bitmap& bitmap) { put_bytes(encode_portable_bitmap(bitmap)); }

void CodecWriter::put_raw(const void* source, size_t length) {
  const auto* begin = static_cast<const std::byte*>(source);
  out_.insert(out_.end(), begin, begin + length);
}

}  // namespace vellox
