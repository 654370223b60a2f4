/*
 * Tests the multi-vector token store. Each slot owns a run of tokens of one fixed dimension, and a
 * slot may be stored with no tokens at all. Coverage includes reads per slot, puts whose source is
 * the store itself, the two byte forms (float values and per-slot offset entries) with their round
 * trip, refusal of damaged or oversized input without partial change, and compaction that
 * renumbers slots from a list of old slot numbers.
 */
#include "vellox/multivec/multivec_storage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellox {
namespace {

// Reports a missing slot as a test failure and still returns an empty vector, so comparisons keep
// running.
std::vector<float> values_of(const std::optional<TokenMatrix>& tokens) {
  EXPECT_TRUE(tokens);
  return tokens ? std::vector<float>(tokens->values.begin(), tokens->values.end())
                : std::vector<float>{};
}

std::vector<std::byte> bytes(std::initializer_list<uint8_t> values) {
  std::vector<std::byte> out;
  for (const uint8_t v : values) out.push_back(std::byte{v});
  return out;
}

// Slots 0 and 2 hold documents, slot 1 none (a record written without tokens).
MultiVecStorage two_documents() {
  // Token dimension 2: slot 0 gets two tokens and slot 2 one, so slot 1 exists but is empty.
  MultiVecStorage storage(2);
  const std::vector<float> first = {1, 2, 3, 4};
  const std::vector<float> second = {5, 6};
  EXPECT_TRUE(storage.put(0, {first, 2}));
  EXPECT_TRUE(storage.put(2, {second, 2}));
  return storage;
}

TEST(MultiVecStorageTest, SlotsKeepTheirOwnTokens) {
  const MultiVecStorage storage = two_documents();
  // Three slots because slot 2 was written, and three tokens, two from slot 0 and one from slot 2.
  EXPECT_EQ(storage.slot_count(), 3u);
  EXPECT_EQ(storage.token_count(), 3u);
  EXPECT_EQ(values_of(storage.get_tokens(0)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(storage.get_tokens(0)->count(), 2u);
  EXPECT_TRUE(storage.get_tokens(1)->empty());
  EXPECT_EQ(values_of(storage.get_tokens(2)), (std::vector<float>{5, 6}));
  // Slot 3 was never written, so there is no matrix at all, unlike the empty one of slot 1.
  EXPECT_FALSE(storage.get_tokens(3));
}

// A record that moves to a new slot (its metadata rewritten) takes its
// tokens along, read from the storage it is written into.
TEST(MultiVecStorageTest, TokensMoveToANewSlotFromTheStorageItself) {
  MultiVecStorage storage = two_documents();
  for (uint32_t slot = 3; slot < 40; ++slot) {  // enough growth to move the array
    // Each put copies slot - 3, so slot 39 repeats slot 0 (39 = 13 × 3), slot 38 repeats slot 2
    // and slot 37 repeats the empty slot 1.
    ASSERT_TRUE(storage.put(slot, *storage.get_tokens(slot - 3)));
  }
  EXPECT_EQ(values_of(storage.get_tokens(39)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(storage.get_tokens(37)->empty());
  EXPECT_EQ(values_of(storage.get_tokens(38)), (std::vector<float>{5, 6}));
}

TEST(MultiVecStorageTest, BytesAreLittleEndianFloatsAndSixByteEntries) {
  const MultiVecStorage storage = two_documents();
  // The six stored floats in slot order, four bytes each, 24 bytes in all.
  EXPECT_EQ(storage.vectors_to_bytes(),
            bytes({0, 0, 0x80, 0x3f, 0, 0, 0,    0x40, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40,  //
                   0, 0, 0xa0, 0x40, 0, 0, 0xc0, 0x40}));
  // Three six-byte entries, a 32-bit start token then a 16-bit count: slot 0 starts at 0 with 2
  // tokens, slot 1's entry is all zero, and slot 2 starts at token 2 with 1 token.
  EXPECT_EQ(storage.offsets_to_bytes(),
            bytes({0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0}));
  const auto reread =
      MultiVecStorage::from_bytes(storage.vectors_to_bytes(), storage.offsets_to_bytes(), 2);
  ASSERT_TRUE(reread) << reread.error().text();
  // Rewriting the read-back offsets gives the same bytes, and every slot, empty ones included,
  // keeps its tokens.
  EXPECT_EQ(reread->offsets_to_bytes(), storage.offsets_to_bytes());
  for (uint32_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(values_of(reread->get_tokens(slot)), values_of(storage.get_tokens(slot)));
  }
}

TEST(MultiVecStorageTest, DamagedBytesAreRefused) {
  const MultiVecStorage storage = two_documents();
  const std::vector<std::byte> vectors = storage.vectors_to_bytes();
  const std::vector<std::byte> offsets = storage.offsets_to_bytes();
  const std::span<const std::byte> vector_span = vectors;
  struct Case {
    std::span<const std::byte> vectors;
    std::vector<std::byte> offsets;
    size_t dim;
    std::string message;
  };
  // Seven vector bytes are not whole floats, and seventeen offset bytes are not whole entries. Six
  // floats do not divide by 4 or by 0. Sixteen vector bytes hold only 2 tokens while slot 2 needs
  // token 2. A 32-bit start of 4294967295 plus 2 tokens would wrap to 1 and pass a check against 3
  // tokens if summed in 32 bits.
  const Case cases[] = {
      {vector_span.first(7), offsets, 2, "Vector bytes not aligned to f32"},
      {vector_span,
       {offsets.begin(), offsets.end() - 1},
       2,
       "Offset bytes not aligned to (u32, u16)"},
      {vector_span, offsets, 4, "Vector count 6 not divisible by dimension 4"},
      {vector_span, offsets, 0, "Vector count 6 not divisible by dimension 0"},
      {{}, {}, 0, "Token dimension is 0"},
      // Slot 2's one token, from token 2, is cut off with the last token.
      {vector_span.first(16), offsets, 2,
       "Token offsets of slot 2 (1 tokens from token 2) run past the 2 stored tokens"},
      // A start near the top of 32 bits must not wrap past the check.
      {vector_span, bytes({0xff, 0xff, 0xff, 0xff, 2, 0}), 2,
       "Token offsets of slot 0 (2 tokens from token 4294967295) run past the 3 stored tokens"},
  };
  for (const Case& c : cases) {
    const auto read = MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim);
    // Each damaged input is refused as corruption with its own text.
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().text(), c.message);
    EXPECT_EQ(read.error().kind(), ErrorKind::Corruption);
  }
  // With no bytes at all and a nonzero dimension the store reads as empty; only a zero dimension
  // was refused in that case.
  EXPECT_TRUE(MultiVecStorage::from_bytes({}, {}, 3));
}

TEST(MultiVecStorageTest, OversizedDocumentsAreRefusedBeforeAnythingChanges) {
  MultiVecStorage storage = two_documents();
  const std::vector<std::byte> before = storage.offsets_to_bytes();
  const std::vector<float> too_many(2 * 65536, 1.0f);
  // 65536 tokens is one more than a 16-bit count can hold.
  const Status put = storage.put(3, {too_many, 2});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(),
            "Token count overflow (>65K tokens per doc): 65536 tokens, maximum 65535");
  // The refused put leaves offsets and token count as they were.
  EXPECT_EQ(storage.offsets_to_bytes(), before);
  EXPECT_EQ(storage.token_count(), 3u);
  const std::vector<float> most(2 * 65535, 1.0f);
  // 65535 tokens, the largest count an entry can hold, is accepted.
  EXPECT_TRUE(storage.put(3, {most, 2}));

  // The token values must fit one 32-bit segment length of the main file:
  // 1024 tokens of 2^20 floats are exactly 4 GiB, one byte too many.
  const MultiVecStorage wide(size_t{1} << 20);
  // 1024 tokens × 2^20 floats × 4 bytes is 2^32 bytes, one over the limit; 1023 tokens fit.
  const Status full = wide.check_fits(1024);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "Multi-vector token storage full: 4294967296 bytes of tokens, maximum 4294967295");
  EXPECT_TRUE(wide.check_fits(1023));
}

TEST(MultiVecStorageTest, CompactionRenumbersAndDropsTheRest) {
  MultiVecStorage storage = two_documents();
  const std::vector<uint32_t> kept = {2, 0, 1, 9};  // new slot i <- old slot kept[i]
  // New slot 0 takes old slot 2's {5, 6}, new 1 takes old 0, new 2 takes the empty old 1, and new
  // 3 is empty because old slot 9 never existed.
  storage.compact(kept);
  EXPECT_EQ(storage.slot_count(), 4u);
  EXPECT_EQ(storage.token_count(), 3u);
  EXPECT_EQ(values_of(storage.get_tokens(0)), (std::vector<float>{5, 6}));
  EXPECT_EQ(values_of(storage.get_tokens(1)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(storage.get_tokens(2)->empty());
  EXPECT_TRUE(storage.get_tokens(3)->empty());
  const std::vector<uint32_t> only_first = {1};
  // Only old slot 1, now holding {1, 2, 3, 4}, is kept: 2 tokens of dimension 2 as 4 floats, or 16
  // bytes.
  storage.compact(only_first);
  EXPECT_EQ(storage.token_count(), 2u);
  EXPECT_EQ(storage.vectors_to_bytes().size(), 16u);
}

}  // namespace
}  // namespace vellox
