// The seeded pseudo-random stream behind every random matrix that must come
// out the same on every machine and in every version (the encoder's
// projections and hyperplanes): ChaCha with 12 rounds, keyed from a 64-bit
// seed. Changing any of it changes the encodings of stored documents, so it
// stays as it is.
//
// Key: eight 32-bit words expanded from the seed by the PCG32 steps (advance
// the state by the multiplier 6364136223846793005 and the increment
// 11634580027462260723, then take the XSH-RR output of the new state).
// Block input: the four constant words, the key, a 64-bit block counter from 0
// in words 12 (low) and 13 (high), and zero in words 14 and 15. A 64-bit draw
// takes the next two output words of the block, the first as the low half.
//
// Not thread-safe: one generator per thread of use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellox {

// The ChaCha block function: `double_rounds` column-and-diagonal round pairs
// over `input`, then the input added word by word.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int double_rounds);

class ChaChaRng {
 public:
  explicit ChaChaRng(uint64_t seed);

  // The key the seed expands to.
  static std::array<uint32_t, 8> expand_seed(uint64_t seed);

  uint64_t next_u64() {
    if (next_word_ == block_.size()) refill();
    const uint64_t low = block_[next_word_];
    const uint64_t high = block_[next_word_ + 1];
    next_word_ += 2;
    return low | (high << 32);
  }

 private:
  void refill();

  std::array<uint32_t, 16> input_;
  std::array<uint32_t, 16> block_{};
  size_t next_word_ = 16;
};

}  // namespace vellox
