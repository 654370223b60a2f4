#include "vellox/common/bitmap.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vellox {
namespace {

// Every container kind (array, dense, runs, and a shared copy) lands on the
// same bits as setting the values one by one.
TEST(SetBitsTest, EveryContainerKindSetsExactlyItsValues) {
  Bitmap bitmap;
  for (uint32_t v = 3; v < 60'000; v += 7) bitmap.add(v);       // dense container
  for (uint32_t v = 70'000; v < 70'050; v += 3) bitmap.add(v);  // array container
  bitmap.addRange(140'000, 141'000);                            // a run
  bitmap.add(199'999);
  bitmap.runOptimize();
  bitmap.setCopyOnWrite(true);
  Bitmap shared = bitmap;  // shares its containers with `bitmap`
  for (const Bitmap* b : {&bitmap, &shared}) {
    std::vector<uint64_t> words(200'000 / 64 + 1, 0);
    set_bits(*b, words);
    std::vector<uint64_t> want(words.size(), 0);
    for (BitmapCursor c(*b); c.has_value(); c.advance()) {
      want[c.value() / 64] |= uint64_t{1} << (c.value() % 64);
    }
    EXPECT_EQ(words, want);
  }
}

}  // namespace
}  // namespace vellox
