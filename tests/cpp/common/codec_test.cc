/*
 * Pins the codec's byte format in four parts. It checks the exact bytes each writer method emits
 * and the values each reader method accepts, including padded varint forms. It checks the
 * Corruption message each malformed input produces, and the cap on up-front reservation. It also
 * covers the portable Roaring bitmap's round trip and layout checks, and the UTF-8 validator. Each
 * table-driven case runs on a fresh writer or reader, so one failing case cannot disturb the next.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/common/codec_reader.h"
#include "vellox/common/codec_writer.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/common/utf8.h"

namespace vellox {
namespace {

// Each case writes into a fresh writer and compares the hex of its bytes, so the table doubles as
// a format spec. Varints are little-endian base-128: 300 is 2*128 + 44, so its low seven bits 0x2C
// go out with the continuation bit set as AC, then 02. Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, and
// f64 is little-endian IEEE.
TEST(Codec, WritesTheShortestForms) {
  struct Case {
    std::function<void(CodecWriter&)> write;
    const char* hex;
  };
  const Case cases[] = {
      {[](CodecWriter& w) { w.put_varint(0); }, "00"},
      {[](CodecWriter& w) { w.put_varint(127); }, "7F"},
      {[](CodecWriter& w) { w.put_varint(128); }, "80 01"},
      {[](CodecWriter& w) { w.put_varint(300); }, "AC 02"},
      {[](CodecWriter& w) { w.put_varint(UINT32_MAX); }, "FF FF FF FF 0F"},
      {[](CodecWriter& w) { w.put_varint(UINT64_MAX); }, "FF FF FF FF FF FF FF FF FF 01"},
      {[](CodecWriter& w) { w.put_zigzag(0); }, "00"},
      {[](CodecWriter& w) { w.put_zigzag(-1); }, "01"},
      {[](CodecWriter& w) { w.put_zigzag(1); }, "02"},
      {[](CodecWriter& w) { w.put_zigzag(-2); }, "03"},
      {[](CodecWriter& w) { w.put_bool(true); }, "01"},
      {[](CodecWriter& w) { w.put_f64(1.0); }, "00 00 00 00 00 00 F0 3F"},
      {[](CodecWriter& w) { w.put_option_tag(false); }, "00"},  // absent byte array
      {[](CodecWriter& w) {
         // A tag of 1 followed by a zero count keeps an empty byte array distinct from an absent
         // one, which is the lone 00 above.
         w.put_option_tag(true);  // present, empty byte array
         w.put_bytes({});
       },
       "01 00"},
      {[](CodecWriter& w) { w.put_count(0); }, "00"},  // empty map or sequence
      {[](CodecWriter& w) { w.put_string("hé"); }, "03 68 C3 A9"},
      {[](CodecWriter& w) { w.put_enum_index(4); }, "04"},
  };
  for (const Case& c : cases) {
    CodecWriter w;
    c.write(w);
    EXPECT_EQ(hex(w.bytes()), c.hex);
  }
}

// Decoding accepts non-minimal varints such as 80 00 for 0 and 81 80 80 80 00 for 1, as long as
// the value fits the requested width. Every case must also consume its whole input, which
// remaining() == 0 checks.
TEST(Codec, ReadsValuesAndLongerVarintForms) {
  struct Case {
    const char* hex;
    std::function<Result<uint64_t>(CodecReader&)> read;
    uint64_t expected;
  };
  // Each width is widened to uint64_t so one table holds all cases; the width still decides which
  // inputs count as overflowing.
  auto u16 = [](CodecReader& r) -> Result<uint64_t> { return r.get_u16(); };
  auto u32 = [](CodecReader& r) -> Result<uint64_t> { return r.get_u32(); };
  auto u64 = [](CodecReader& r) -> Result<uint64_t> { return r.get_u64(); };
  const Case cases[] = {
      {"7F", u32, 127},
      {"80 01", u32, 128},
      {"AC 02", u16, 300},
      {"80 00", u32, 0},
      {"81 80 80 80 00", u32, 1},
      {"FF FF 03", u16, 0xFFFF},
      {"FF FF FF FF 0F", u32, UINT32_MAX},
      {"FF FF FF FF FF FF FF FF FF 01", u64, UINT64_MAX},
      {"80 80 80 80 80 80 80 80 80 00", u64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = from_hex(c.hex);
    CodecReader r(bytes);
    auto value = c.read(r);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(r.remaining(), 0u);
  }

  // Signed and float readers are checked by a round trip through the writer instead of fixed
  // bytes. The zigzag of the int64 minimum is all ones, the extreme input, and get_i32 reads the
  // same zigzag encoding that put_zigzag writes.
  CodecWriter w;
  w.put_zigzag(std::numeric_limits<int64_t>::min());
  w.put_zigzag(-5);
  w.put_f64(-2.25);
  w.put_string("");
  const auto bytes = w.take();
  CodecReader r(bytes);
  EXPECT_EQ(*r.get_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*r.get_i32(), -5);
  EXPECT_EQ(*r.get_f64(), -2.25);
  EXPECT_EQ(*r.get_string(), "");
}

// Every failure must have ErrorKind::Corruption and an exact message. as_status collapses each
// reader's Result type into Status so readers of different value types share one table.
TEST(Codec, EveryDecodingFailureHasItsMessage) {
  struct Case {
    const char* hex;
    std::function<Status(CodecReader&)> read;
    std::string message;
  };
  auto as_status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return ok();
  };
  auto u16 = [&](CodecReader& r) { return as_status(r.get_u16()); };
  auto u32 = [&](CodecReader& r) { return as_status(r.get_u32()); };
  auto u64 = [&](CodecReader& r) { return as_status(r.get_u64()); };
  auto text = [&](CodecReader& r) { return as_status(r.get_string()); };
  auto bytes = [&](CodecReader& r) { return as_status(r.get_bytes()); };
  auto flag = [&](CodecReader& r) { return as_status(r.get_bool()); };
  auto option = [&](CodecReader& r) { return as_status(r.get_option_tag()); };
  auto variant = [&](CodecReader& r) { return as_status(r.get_enum_index(3)); };
  auto bitmap = [&](CodecReader& r) { return as_status(r.get_bitmap()); };
  auto f32 = [&](CodecReader& r) { return as_status(r.get_f32()); };
  // A varint fails once its bytes could exceed the width. For u32, four bytes carry 28 bits, so a
  // fifth may hold only 4 more (at most 0F). For u16 the third byte may hold 2 bits (at most 03,
  // so 04 fails), and for u64 the tenth byte may hold 1 bit (02 fails). An oversized length prefix
  // fails as end of buffer.
  const Case cases[] = {
      {"80 80 80 80 10", u32, kCodecBadVarint},  // fifth byte above 0x0F
      {"80 80 80 80 80", u32, kCodecBadVarint},  // fifth byte continues
      {"80 80 04", u16, kCodecBadVarint},
      {"80 80 80 80 80 80 80 80 80 02", u64, kCodecBadVarint},
      {"80", u32, kCodecEndOfBuffer},
      {"", u64, kCodecEndOfBuffer},
      {"00 00 80", f32, kCodecEndOfBuffer},
      {"05 61 62", text, kCodecEndOfBuffer},
      {"FF FF FF FF FF FF FF FF FF 01", bytes, kCodecEndOfBuffer},  // huge length
      {"02 C3 28", text, kCodecBadUtf8},
      {"03 ED A0 80", text, kCodecBadUtf8},  // a surrogate
      {"02 C0 80", text, kCodecBadUtf8},     // overlong NUL
      {"02", flag, kCodecBadBool},
      {"02", option, kCodecBadOption},
      {"80 80 80 80 10", variant, kCodecEnumTooLarge},
      {"03", variant, "Deserialization failed: unknown variant index 3, expected one of 3"},
      {"04 01 02 03 04", bitmap, "Deserialization failed: invalid Roaring bitmap: unknown cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto input = from_hex(c.hex);
    CodecReader r(input);
    auto result = c.read(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Corruption);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// codec_reserve_limit caps the element count reserved from a decoded count at one mebibyte's
// worth. That is 1,048,576 / 16 = 65,536 for a 16-byte struct and 1,048,576 / 4 = 262,144 for
// uint32_t, while a count of 10 passes unchanged.
TEST(Codec, ReservationIsCappedAtOneMebibyte) {
  struct Sixteen {
    char bytes[16];
  };
  EXPECT_EQ(codec_reserve_limit<Sixteen>(UINT64_MAX), 65536u);
  EXPECT_EQ(codec_reserve_limit<Sixteen>(10), 10u);
  EXPECT_EQ(codec_reserve_limit<uint32_t>(UINT64_MAX), 262144u);
}

// One bitmap mixes array, bitset and run containers so each encoding path round-trips. The empty
// bitmap goes through put_bitmap and get_bitmap instead, to cover the codec's own entry points.
TEST(PortableBitmap, RoundTripsEveryContainerKind) {
  Bitmap bitmap;
  bitmap.add(7);                                              // array container
  for (uint32_t v = 70000; v < 80000; v += 2) bitmap.add(v);  // bitset container
  bitmap.addRange(200000, 260000);                            // runs after optimizing
  bitmap.runOptimize();
  const auto bytes = encode_portable_bitmap(bitmap);
  auto decoded = decode_portable_bitmap(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(*decoded == bitmap);

  CodecWriter w;
  w.put_bitmap(Bitmap());
  const auto empty = w.take();
  CodecReader r(empty);
  auto read_back = r.get_bitmap();
  ASSERT_TRUE(read_back);
  EXPECT_TRUE(read_back->isEmpty());
}

// These inputs are framed well enough to parse but break container ordering, run bounds,
// emptiness, length or count rules. Each must fail with its own fault text after the shared
// prefix.
TEST(PortableBitmap, RejectsLayoutsTheLibraryWouldMisread) {
  struct Case {
    const char* hex;
    const char* fault;
  };
  const Case cases[] = {
      // no-run cookie, one container (key 0, 2 values), offsets, values 5, 3
      {"3A 30 00 00 01 00 00 00 00 00 01 00 10 00 00 00 05 00 03 00",
       "array container out of order"},
      // two containers with equal keys
      {"3A 30 00 00 02 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00",
       "container keys out of order"},
      // run cookie, one run container: start 0xFFF0, length 0x20
      {"3B 30 00 00 01 00 00 00 00 01 00 F0 FF 1F 00", "run past the end of its container"},
      {"3B 30 00 00 01 00 00 00 00 00 00", "empty run container"},
      {"3A 30 00 00 01 00 00 00 00 00 01 00 10 00 00 00 05 00", "truncated array container"},
      {"3A 30 00 00 01 00 01 00", "too many containers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = decode_portable_bitmap(from_hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), std::string("invalid Roaring bitmap: ") + c.fault);
  }
}

// Cases cover well-formed sequences of one to four bytes and several ill-formed kinds. On failure
// hex_of prints the input's bytes, since the raw text is unprintable.
TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << hex_of(text);
}

}  // namespace
}  // namespace vellox
