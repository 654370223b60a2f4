/*
 * Walks the string one sequence at a time, taking each sequence's length from its lead byte and
 * stopping at the first malformed one; ASCII bytes advance by one, and an empty string is valid.
 */
#include "vellox/common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace vellox {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    // Bounds of the second byte, which rule out overlong forms, surrogates
    // and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the string
    // fails instead of reading past n.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      // Bytes after the second only need the 10xxxxxx pattern, because the second byte's bounds
      // have already limited the code point.
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace vellox
