// Roaring bitmaps in the portable serialization format, read defensively.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vellox/common/bitmap.h"
#include "vellox/common/result.h"

namespace vellox {

std::vector<std::byte> encode_portable_bitmap(const Bitmap& bitmap);

// Decodes a bitmap from the front of `bytes` (bytes after it are ignored).
// The layout is checked in full before the bitmap library sees it: container
// keys ascending, arrays sorted, bitset cardinalities exact, runs ordered and
// within their 16-bit range. The library's own reader only checks lengths,
// and a run that overflows its container writes out of bounds later.
// Fails with ErrorKind::Corruption and a message naming the first fault.
Result<Bitmap> decode_portable_bitmap(std::span<const std::byte> bytes);

}  // namespace vellox
