// Compressed sets of 32-bit slots (tombstones, dirty slots, postings), in the
// portable Roaring format.
#pragma once

#include <cstdint>
#include <span>

#include <roaring/roaring.hh>

namespace vellox {

using Bitmap = Roaring;

// Walks a bitmap's values in ascending order. The library's own end iterator
// compares stale values once exhausted, so loops test has_value() instead.
class BitmapCursor {
 public:
  explicit BitmapCursor(const Bitmap& bitmap) { roaring_init_iterator(&bitmap.roaring, &it_); }
  bool has_value() const { return it_.has_value; }
  uint32_t value() const { return it_.current_value; }
  void advance() { roaring_advance_uint32_iterator(&it_); }

 private:
  roaring_uint32_iterator_t it_;
};

// Sets the bit of every value of `bitmap` in `words`, one bit per value
// (value v is bit v % 64 of words[v / 64]), container by container: a
// dense container is copied word for word instead of value by value.
// REQUIRES: every value is below 64 * words.size().
void set_bits(const Bitmap& bitmap, std::span<uint64_t> words);

}  // namespace vellox
