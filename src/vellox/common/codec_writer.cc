/*
 * Encodes signed integers, strings, byte runs and bitmaps for the compact format; each
 * length-bearing value is a varint length, then its bytes.
 */
#include "vellox/common/codec_writer.h"

#include "vellox/common/portable_bitmap.h"

namespace vellox {

void CodecWriter::put_zigzag(int64_t value) {
  // value >> 63 is 0 for non-negative values and all ones for negative ones, so 1 becomes 2 and -1
  // becomes 1.
  put_varint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void CodecWriter::put_string(std::string_view text) {
  put_varint(text.size());
  out_.put_text(text);
}

void CodecWriter::put_bytes(std::span<const std::byte> bytes) {
  put_varint(bytes.size());
  out_.put_bytes(bytes);
}

void CodecWriter::put_bitmap(const Bitmap& bitmap) { put_bytes(encode_portable_bitmap(bitmap)); }

}  // namespace vellox
