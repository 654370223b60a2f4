/*
 * Draws one standard normal variate per call by rejection over the Ziggurat layers of the included
 * tables, taking ChaChaRng words only through next_u64. Which bits are used and when each word is
 * drawn are part of the fixed output, so changing either alters every later value.
 */
#include "vellox/common/standard_normal.h"

#include <cmath>
#include <cstdint>

namespace vellox {
namespace {

#include "vellox/common/ziggurat_tables.inc"

constexpr double kTailStart = kZigguratX[1];

double density(double x) { return std::exp(-0.5 * x * x); }

// [0, 1) from the top 53 bits of a word.
double uniform_from_top_bits(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }

// (0, 1]: a logarithm is taken of it.
double uniform_positive(ChaChaRng& rng) {
  return static_cast<double>((rng.next_u64() >> 11) + 1) * 0x1p-53;
}

double tail(ChaChaRng& rng) {
  for (;;) {
    // Marsaglia's tail test: x is exponential with rate kTailStart and is kept when 2y >= x
    // squared, so kTailStart + x follows the normal tail beyond kTailStart.
    const double x = -std::log(uniform_positive(rng)) / kTailStart;
    const double y = -std::log(uniform_positive(rng));
    if (y + y >= x * x) return kTailStart + x;
  }
}

}  // namespace

double standard_normal(ChaChaRng& rng) {
  for (;;) {
    const uint64_t bits = rng.next_u64();
    const size_t layer = bits & 0xff;
    const bool negative = ((bits >> 8) & 1) != 0;
    double x = uniform_from_top_bits(bits) * kZigguratX[layer];
    if (x >= kZigguratX[layer + 1]) {
      if (layer == 0) {
        x = tail(rng);
      } else {
        const double height = kZigguratF[layer] + (kZigguratF[layer + 1] - kZigguratF[layer]) *
                                                      uniform_from_top_bits(rng.next_u64());
        if (height >= density(x)) continue;
      }
    }
    return negative ? -x : x;
  }
}

}  // namespace vellox
