// Standard normal variates from a ChaChaRng by the Ziggurat method, in double
// precision. Like the generator, the method and its tables are fixed for
// good: stored encodings depend on every value drawn.
//
// 256 layers of equal area under exp(-x^2 / 2) (ziggurat_tables.inc, made by
// tools/fde_reference.py). One draw: a 64-bit word gives the layer (bits 0-7),
// the sign (bit 8) and a uniform u in [0, 1) (bits 11-63, times 2^-53);
// x = u * x[layer] is accepted at once below x[layer + 1]. Otherwise the base
// layer samples the tail beyond x[1] (Marsaglia's method, two more words per
// try, uniforms in (0, 1]); another layer takes one more word for the height
// f[layer] + (f[layer + 1] - f[layer]) * u' and accepts x below the curve,
// or starts again.
#pragma once

#include "vellox/common/chacha_rng.h"

namespace vellox {

double standard_normal(ChaChaRng& rng);

}  // namespace vellox
