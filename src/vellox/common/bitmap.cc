/*
 * Fills a flat word array from a Roaring bitmap by walking the library's container array directly.
 * There is one container per 16-bit high key, and each container kind (bitset, sorted array or run
 * list) is handled by its own layout.
 */
#include "vellox/common/bitmap.h"

#include <algorithm>
#include <cstddef>

#include <roaring/containers/containers.h>

namespace vellox {

void set_bits(const Bitmap& bitmap, std::span<uint64_t> words) {
  // A container holds the values sharing their high 16 bits: 1024 words.
  constexpr size_t kContainerWords = (size_t{1} << 16) / 64;
  const roaring_array_t& containers = bitmap.roaring.high_low_container;
  for (int32_t i = 0; i < containers.size; ++i) {
    // Key k covers values k*65536 through k*65536+65535, so its first word is k*1024. For example,
    // key 3 starts at word 3072.
    const size_t first_word = size_t{containers.keys[i]} * kContainerWords;
    uint8_t type = containers.typecodes[i];
    // A shared container is unwrapped to the one it refers to, and type is updated to that
    // container's kind.
    const void* container = container_unwrap_shared(containers.containers[i], &type);
    const auto set = [&](uint32_t low) {
      const size_t word = first_word + low / 64;
      words[word] |= uint64_t{1} << (low % 64);
    };
    if (type == BITSET_CONTAINER_TYPE_CODE) {
      const uint64_t* bits = static_cast<const bitset_container_t*>(container)->array;
      // Clamps the copy to the words left in the span. A bitset container at the end of a shorter
      // array then stops at its end, and a first_word past the end gives a count of zero.
      const size_t count =
          std::min(kContainerWords, words.size() - std::min(first_word, words.size()));
      for (size_t w = 0; w < count; ++w) words[first_word + w] |= bits[w];
    } else if (type == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* values = static_cast<const array_container_t*>(container);
      for (int32_t v = 0; v < values->cardinality; ++v) set(values->array[v]);
    } else {
      const auto* runs = static_cast<const run_container_t*>(container);
      for (int32_t r = 0; r < runs->n_runs; ++r) {
        const uint32_t start = runs->runs[r].value;
        // A run's length counts the values after its start, so the bound is inclusive: value 10
        // with length 2 sets 10, 11 and 12.
        for (uint32_t low = start; low <= start + runs->runs[r].length; ++low) set(low);
      }
    }
  }
}

}  // namespace vellox
