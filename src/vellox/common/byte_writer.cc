/*
 * Appends floats in bulk: one copy on little-endian hosts, and store_le per value elsewhere,
 * giving the same bytes either way.
 */
#include "vellox/common/byte_writer.h"

#include <bit>
#include <cstring>

namespace vellox {

void ByteWriter::put_f32s(std::span<const float> values) {
  const size_t at = out_.size();
  // Resizing first gives both paths bytes to overwrite starting at offset at.
  out_.resize(at + values.size_bytes());
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out_.data() + at, values.data(), values.size_bytes());
  } else {
    for (size_t i = 0; i < values.size(); ++i) {
      store_le<float>(std::span(out_).subspan(at + 4 * i), values[i]);
    }
  }
}

}  // namespace vellox
