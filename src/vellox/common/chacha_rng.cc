/*
 * Implements the 12-round ChaCha block function and the generator built on it. The seed expands to
 * a key, and the constructor lays the constants and key into the block input. Each refill produces
 * a 16-word block and steps the counter, and next_u64 then drains the block two words at a time.
 */
#include "vellox/common/chacha_rng.h"

#include <bit>

namespace vellox {
namespace {

// Each double round is one column round and one diagonal round, so 6 gives the 12 rounds.
constexpr int kDoubleRounds = 6;  // 12 rounds

// "expand 32-byte k"
constexpr std::array<uint32_t, 4> kConstants = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Adds, xors and rotates by 16, 12, 8 and 7 in turn, updating the four words in place.
void quarter_round(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int double_rounds) {
  std::array<uint32_t, 16> s = input;
  for (int i = 0; i < double_rounds; ++i) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    // Diagonal rounds follow the column rounds; changing this order or the indices changes every
    // output.
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

std::array<uint32_t, 8> ChaChaRng::expand_seed(uint64_t seed) {
  std::array<uint32_t, 8> key;
  uint64_t state = seed;
  for (uint32_t& word : key) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    // XSH-RR: the top 5 bits of the new state (state >> 59, 0 to 31) choose the rotation of the
    // xorshifted word.
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

ChaChaRng::ChaChaRng(uint64_t seed) {
  const std::array<uint32_t, 8> key = expand_seed(seed);
  // Zeroing first leaves the block counter (words 12 and 13) at 0 and words 14 and 15 at zero.
  input_.fill(0);
  for (size_t i = 0; i < 4; ++i) input_[i] = kConstants[i];
  for (size_t i = 0; i < 8; ++i) input_[4 + i] = key[i];
}

void ChaChaRng::refill() {
  block_ = chacha_block(input_, kDoubleRounds);
  // The 64-bit block counter.
  if (++input_[12] == 0) ++input_[13];
  // next_u64 then takes words 0 and 1. Because next_word_ starts at 16, the first draw triggers a
  // refill.
  next_word_ = 0;
}

}  // namespace vellox
