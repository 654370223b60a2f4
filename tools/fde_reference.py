#!/usr/bin/env python3
"""An independent model of the fixed-dimensional encoder, written in plain Python and NumPy.

It computes, from the definitions alone, the values the C++ tests pin: the seed expansion of the
random generator, its ChaCha stream, the Ziggurat standard normals, and whole encodings, with the
distance kernel's dot product rounded exactly as the kernel rounds (fused multiply-adds in four
accumulators of four lanes). Nothing here shares code with the C++ core.

Usage:
  tools/fde_reference.py tables   the Ziggurat tables as C++ (src/vellox/common/ziggurat_tables.inc)
  tools/fde_reference.py pins     the values tests/cpp/multivec/fde_pins.inc holds

Both outputs are checked in as clang-format lays them out; rerun and diff to confirm them:
  tools/fde_reference.py pins | clang-format --assume-filename=x.inc | \
    diff - tests/cpp/multivec/fde_pins.inc
  tools/fde_reference.py tables | clang-format --assume-filename=x.inc | \
    diff - src/vellox/common/ziggurat_tables.inc
The ChaCha block is checked first against the published 20-round test vector, and against the
ChaCha20 stream of the `cryptography` package when it is installed.
"""
import math
import struct
import sys
from fractions import Fraction

import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF

# ---------------------------------------------------------------- random generator


def pcg32_expand(seed):
    """The 32-byte ChaCha key of a 64-bit seed, as eight little-endian 32-bit words."""
    state = seed & MASK64
    words = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return words


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = rotl(s[b] ^ s[c], 7)


def chacha_block(state, rounds):
    s = list(state)
    for _ in range(rounds // 2):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return [(x + y) & MASK32 for x, y in zip(s, state)]


CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


class ChaCha12:
    """Key from pcg32_expand; words 12-13 a 64-bit block counter from 0, words 14-15 zero.
    A 64-bit draw takes the next two words of the block, the first as the low half."""

    def __init__(self, seed):
        self.key = pcg32_expand(seed)
        self.counter = 0
        self.words = []

    def next_u64(self):
        if not self.words:
            state = CONSTANTS + self.key + [self.counter & MASK32, self.counter >> 32, 0, 0]
            self.words = chacha_block(state, 12)
            self.counter += 1
        low, high = self.words[0], self.words[1]
        del self.words[:2]
        return low | (high << 32)


def self_check_chacha():
    # The 20-round block test vector of RFC 7539, section 2.3.2.
    key = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
    state = CONSTANTS + key + [1, 0x09000000, 0x4A000000, 0]
    expected = [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033,
                0x9AAA2204, 0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
                0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]
    assert chacha_block(state, 20) == expected, "ChaCha block differs from the test vector"
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    except ImportError:
        return
    key_bytes = b"".join(struct.pack("<I", w) for w in pcg32_expand(42))
    # A 16-byte nonce of zeros: counter words 12-13 start at 0, words 14-15 are 0.
    stream = Cipher(algorithms.ChaCha20(key_bytes, bytes(16)), mode=None).encryptor()
    theirs = stream.update(bytes(128))
    ours = b""
    for counter in range(2):
        state = CONSTANTS + pcg32_expand(42) + [counter, 0, 0, 0]
        ours += b"".join(struct.pack("<I", w) for w in chacha_block(state, 20))
    assert ours == theirs, "ChaCha20 stream differs from the cryptography package"


# ---------------------------------------------------------------- Ziggurat normals

LAYERS = 256
TAIL_START = 3.6541528853610088  # R: where the base layer's tail begins
LAYER_AREA = 0.00492867323399  # V: area of each layer under exp(-x^2 / 2)


def density(x):
    return math.exp(-0.5 * x * x)


def ziggurat_tables():
    """x[0..256], x[i] the right edge of layer i (x[0] the base layer's virtual width, x[256] = 0),
    and f[i] = density(x[i]) (f[256] = 1)."""
    x = [0.0] * (LAYERS + 1)
    x[0] = LAYER_AREA / density(TAIL_START)
    x[1] = TAIL_START
    for i in range(1, LAYERS - 1):
        x[i + 1] = math.sqrt(-2.0 * math.log(LAYER_AREA / x[i] + density(x[i])))
    x[LAYERS] = 0.0
    f = [density(v) for v in x]
    f[LAYERS] = 1.0
    return x, f


X, F = ziggurat_tables()


def uniform_closed_open(bits):
    return (bits >> 11) * 2.0 ** -53


def uniform_open_closed(bits):
    return ((bits >> 11) + 1) * 2.0 ** -53


def standard_normal(rng, tails=None):
    while True:
        bits = rng.next_u64()
        layer = bits & 0xFF
        negative = (bits >> 8) & 1
        x = uniform_closed_open(bits) * X[layer]
        if x < X[layer + 1]:
            return -x if negative else x
        if layer == 0:
            while True:
                a = -math.log(uniform_open_closed(rng.next_u64())) / TAIL_START
                b = -math.log(uniform_open_closed(rng.next_u64()))
                if b + b >= a * a:
                    break
            x = TAIL_START + a
            if tails is not None:
                tails.append(x)
            return -x if negative else x
        y = F[layer] + (F[layer + 1] - F[layer]) * uniform_closed_open(rng.next_u64())
        if y < density(x):
            return -x if negative else x


# ---------------------------------------------------------------- the kernel's dot product

f32 = np.float32


def fma32(a, b, c):
    """a * b + c rounded once to float32 (a, b, c float32)."""
    product = float(a) * float(b)  # exact: 24 + 24 bits fit a double
    s = product + float(c)
    bv = s - product
    err = (product - (s - bv)) + (float(c) - bv)  # s + err is the exact sum
    r = f32(s)
    if err == 0.0 or float(r) == s:
        return r
    other = np.nextafter(r, f32(np.inf) if s > float(r) else f32(-np.inf))
    if Fraction(s) * 2 == Fraction(float(r)) + Fraction(float(other)):
        # s sits on a tie between two floats; the exact sum lies on err's side.
        low, high = (r, other) if r < other else (other, r)
        return high if err > 0 else low
    return r


def dot(a, b):
    """The distance kernel's dot product: fused multiply-adds into four accumulators of four
    lanes, reduced as ((t0 + t1) + t2) + t3 with t = acc3 + (acc2 + (acc1 + acc0)), then the
    last dim % 4 products folded in; below four values a plain float32 sum from -0."""
    dim = len(a)
    if dim < 4:
        total = f32(-0.0)
        for i in range(dim):
            total = f32(total + f32(a[i] * b[i]))
        return total
    acc = [[f32(0.0)] * 4 for _ in range(4)]
    lanes = dim // 4
    lane = 0
    while lane + 4 <= lanes:
        for j in range(4):
            base = (lane + j) * 4
            for k in range(4):
                acc[j][k] = fma32(a[base + k], b[base + k], acc[j][k])
        lane += 4
    while lane < lanes:
        base = lane * 4
        for k in range(4):
            acc[0][k] = fma32(a[base + k], b[base + k], acc[0][k])
        lane += 1
    t = [f32(acc[3][k] + f32(acc[2][k] + f32(acc[1][k] + acc[0][k]))) for k in range(4)]
    total = f32(f32(f32(t[0] + t[1]) + t[2]) + t[3])
    for i in range(lanes * 4, dim):
        total = fma32(a[i], b[i], total)
    return total


# ---------------------------------------------------------------- the encoder


def build_matrices(token_dim, repetitions, partition_bits, d_proj, seed):
    projection = None
    proj_dim = token_dim
    if d_proj is not None:
        rng = ChaCha12((seed + 1_000_000) & MASK64)
        scale = f32(1.0) / np.sqrt(f32(d_proj))
        projection = [[f32(scale * f32(standard_normal(rng))) for _ in range(token_dim)]
                      for _ in range(d_proj)]
        proj_dim = d_proj
    hyperplanes = []
    for r in range(repetitions):
        rng = ChaCha12((seed + r) & MASK64)
        hyperplanes.append([[f32(standard_normal(rng)) for _ in range(proj_dim)]
                            for _ in range(partition_bits)])
    return projection, hyperplanes, proj_dim


def encode(tokens, token_dim, repetitions, partition_bits, d_proj, seed, average):
    projection, hyperplanes, proj_dim = build_matrices(token_dim, repetitions, partition_bits,
                                                       d_proj, seed)
    buckets = 1 << partition_bits
    out = np.zeros(repetitions * buckets * proj_dim, dtype=np.float32)
    if not tokens:
        return out
    for r in range(repetitions):
        block = np.zeros(buckets * proj_dim, dtype=np.float32)
        counts = [0] * buckets
        for t in tokens:
            t = [f32(v) for v in t]
            p = t if projection is None else [dot(row, t) for row in projection]
            x = 0
            for plane in hyperplanes[r]:
                x = (x << 1) | (1 if dot(plane, p) > 0 else 0)
            c = x ^ (x >> 1)
            for i in range(proj_dim):
                block[c * proj_dim + i] = f32(block[c * proj_dim + i] + p[i])
            counts[c] += 1
        if average:
            for c in range(buckets):
                if counts[c]:
                    reciprocal = f32(1.0) / f32(counts[c])
                    for i in range(proj_dim):
                        block[c * proj_dim + i] = f32(block[c * proj_dim + i] * reciprocal)
        out[r * buckets * proj_dim:(r + 1) * buckets * proj_dim] = block
    return out


# ---------------------------------------------------------------- outputs


def hexfloat(v):
    return float.hex(v)


def print_tables():
    print("// Generated by tools/fde_reference.py tables; do not edit.")
    print("// Right edges of the Ziggurat's 256 layers of the standard normal density")
    print("// exp(-x^2 / 2): [0] is the base layer's virtual width, [256] the top at 0.")
    print("inline constexpr double kZigguratX[257] = {")
    for v in X:
        print(f"    {hexfloat(v)},")
    print("};")
    print("// exp(-x^2 / 2) at each edge.")
    print("inline constexpr double kZigguratF[257] = {")
    for v in F:
        print(f"    {hexfloat(v)},")
    print("};")


def f32_bits(v):
    return struct.unpack("<I", struct.pack("<f", float(v)))[0]


def u32_list(name, values, per_line=6):
    print(f"inline constexpr uint32_t {name}[] = {{")
    for i in range(0, len(values), per_line):
        print("    " + ", ".join(f"0x{v:08x}" for v in values[i:i + per_line]) + ",")
    print("};")


# Token fixtures shared with the C++ test (fde_pins.inc defines them there too).
def fixture_tokens(count, dim, step):
    return [[f32(((i * step + j * 3) % 11 - 5) / 4.0) for j in range(dim)] for i in range(count)]


ENCODINGS = [
    # name, tokens (count, dim, step), repetitions, partition_bits, d_proj, seed, average
    ("kProjectedDocument", (5, 6, 7), 3, 2, 5, 7, True),
    ("kUnprojectedQuery", (4, 3, 5), 2, 2, None, 11, False),
]


def print_pins():
    print("// Generated by tools/fde_reference.py pins; do not edit.")
    print("// The key words of seed 42.")
    u32_list("kSeed42Key", pcg32_expand(42), per_line=4)
    rng = ChaCha12(42)
    draws = [rng.next_u64() for _ in range(10)]  # crosses the first block boundary
    print("// The first 64-bit draws of seed 42.")
    print("inline constexpr uint64_t kSeed42Draws[] = {")
    for v in draws:
        print(f"    0x{v:016x}ull,")
    print("};")
    rng = ChaCha12(42)
    normals = [standard_normal(rng) for _ in range(8)]
    print("// The first standard normals of seed 42, as doubles.")
    print("inline constexpr double kSeed42Normals[] = {")
    for v in normals:
        print(f"    {hexfloat(v)},")
    print("};")
    rng = ChaCha12(7)
    tails = []
    count = 40000
    digest = 0xCBF29CE484222325
    for _ in range(count):
        for byte in struct.pack("<f", float(f32(standard_normal(rng, tails)))):
            digest = ((digest ^ byte) * 0x100000001B3) & MASK64
    assert tails, "the run must reach the tail of the base layer"
    print(f"// FNV-1a over the float32 bytes of the first {count} normals of seed 7, a run that")
    print(f"// reaches the tail {len(tails)} times.")
    print(f"inline constexpr size_t kSeed7NormalCount = {count};")
    print(f"inline constexpr uint64_t kSeed7NormalDigest = 0x{digest:016x}ull;")
    for name, (n, dim, step), reps, bits, d_proj, seed, average in ENCODINGS:
        tokens = fixture_tokens(n, dim, step)
        fde = encode(tokens, dim, reps, bits, d_proj, seed, average)
        print(f"// {'Document' if average else 'Query'} encoding of {n} tokens of dimension {dim}:"
              f" repetitions {reps}, partition_bits {bits}, d_proj {d_proj}, seed {seed}.")
        u32_list(name, [f32_bits(v) for v in fde])


def main():
    self_check_chacha()
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "tables":
        print_tables()
    elif command == "pins":
        print_pins()
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
