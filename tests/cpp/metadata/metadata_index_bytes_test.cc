/*
 * Tests the byte form of a metadata index. An empty index round-trips as a bare field count, and a
 * written index reads back even with stray bytes after it when no numeric field is present.
 * Hand-built inputs that break a size limit, a bitmap, UTF-8 or the layout are each refused with
 * their own message. The inputs are joined from small length-prefixed pieces in the order the
 * reader expects: field count, then per field a name, a kind byte and a body for that kind.
 */
#include "vellox/metadata/metadata_index_bytes.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/metadata/metadata_filter.h"

namespace vellox {
namespace {

using Bytes = std::vector<std::byte>;

// Pieces of a hand-made index, joined by cat().
Bytes u32(uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}

Bytes u64(uint64_t v) {
  Bytes out;
  put_u64(out, v);
  return out;
}

Bytes text(std::string_view s) {
  // A text piece is its byte length written by u32(), then the bytes themselves with no
  // terminator, so a short count with fewer bytes behind it leaves the reader short of input.
  Bytes out = u32(static_cast<uint32_t>(s.size()));
  const Bytes b = bytes_of(s);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes bitmap(const Bitmap& bitmap) {
  const Bytes b = encode_portable_bitmap(bitmap);
  // A bitmap piece is likewise length-first: the size of its portable encoding, then the encoding,
  // so a length can be forged independently of what follows it.
  Bytes out = u32(static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// One field "f" of the given kind byte, followed by `body`.
Bytes one_field(uint8_t kind, std::initializer_list<Bytes> body = {}) {
  // The leading u32(1) is the field count, so every input built here holds exactly one field named
  // "f"; the body pieces follow the kind byte unchanged.
  return cat({u32(1), text("f"), Bytes{std::byte{kind}}, cat(body)});
}

std::string error_of(const Bytes& bytes) {
  auto decoded = metadata_index_from_bytes(bytes);
  // Returning "decoded" on success lets each refusal case compare one string, and still fail
  // visibly if the reader accepts input it should refuse.
  return decoded ? "decoded" : decoded.error().message();
}

TEST(MetadataIndexBytes, EmptyIndexIsFourZeroBytes) {
  // An index with no fields is written as its field count alone; three bytes cannot hold that
  // count, so reading them reports a short buffer.
  EXPECT_EQ(hex(*metadata_index_to_bytes(MetadataIndex())), "00 00 00 00");
  auto empty = metadata_index_from_bytes(from_hex("00 00 00 00"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->field_count(), 0u);
  EXPECT_EQ(error_of(from_hex("00 00 00")), "failed to fill whole buffer");
}

TEST(MetadataIndexBytes, KeywordAndBooleanFieldsIgnoreBytesAfterTheLastField) {
  MetadataIndex index;
  index.index_json(3, Json::parse(R"({"s": "a", "b": true})"));
  index.index_json(5, Json::parse(R"({"s": "é", "b": false})"));
  Bytes bytes = *metadata_index_to_bytes(index);
  // Seven stray bytes after the last field; with only keyword and boolean fields the read still
  // succeeds, unlike the numeric case where bytes after the last field are examined.
  bytes.insert(bytes.end(), 7, std::byte{0xEE});
  auto back = metadata_index_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error().message();
  const auto& terms = std::get<KeywordIndex>(*back->get("s"));
  // "é" takes two bytes in UTF-8, so this also checks that a multibyte term survives the round
  // trip with its postings.
  EXPECT_EQ(terms.get("é")->toString(), "{5}");
  EXPECT_EQ(std::get<BooleanIndex>(*back->get("b")).docs(false).toString(), "{5}");
}

TEST(MetadataIndexBytes, ReaderRefusesWhatItCannotTrust) {
  // One past the 16777216-byte bitmap length limit named in every bitmap message below.
  constexpr uint32_t kOverBitmapLimit = 16777217;
  const uint64_t one = 0x3FF0000000000000;  // 1.0
  // Bodies as these cases lay them out: kind 0 is a term count, then per term a text and a bitmap;
  // kind 1 is a true bitmap then a false bitmap; kind 2 is an entry count, then per entry a u64
  // key and a bitmap. A numeric field also needs value kinds after the last field, which is why
  // trailing bytes after a kind-2 field are refused while they were ignored earlier.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"field count", u32(10001), "field count too large: 10001 > 10000"},
      {"field name length", cat({u32(1), u32(65537)}),
       "field name length too large: 65537 > 65536"},
      {"term count", one_field(0, {u32(100000001)}), "term count too large: 100000001 > 100000000"},
      {"term length", one_field(0, {u32(1), u32(65537)}), "term length too large: 65537 > 65536"},
      {"term bitmap length", one_field(0, {u32(1), text("t"), u32(kOverBitmapLimit)}),
       "bitmap length too large: 16777217 > 16777216"},
      {"true bitmap", one_field(1, {u32(kOverBitmapLimit)}),
       "true bitmap too large: 16777217 > 16777216"},
      {"false bitmap", one_field(1, {bitmap(Bitmap()), u32(kOverBitmapLimit)}),
       "false bitmap too large: 16777217 > 16777216"},
      {"entries count", one_field(2, {u32(100000001)}),
       "entries count too large: 100000001 > 100000000"},
      {"entry bitmap length", one_field(2, {u32(1), u64(0), u32(kOverBitmapLimit)}),
       "bitmap length too large: 16777217 > 16777216"},
      {"bitmap the Roaring reader rejects", one_field(1, {u32(0)}),
       "invalid Roaring bitmap: truncated cookie"},
      {"unknown kind", one_field(3), "Unknown field index type: 3"},
      {"term that is not UTF-8", one_field(0, {u32(1), text("\xC3")}), "invalid utf-8 in a term"},
      {"input ending inside a term", one_field(0, {u32(2), text("t")}),
       "failed to fill whole buffer"},
      // A numeric field without the value kinds cannot tell 1 from 1.0.
      {"numeric field without value kinds",
       one_field(2, {u32(1), u64(one), bitmap(Bitmap::bitmapOf(1, 1))}),
       "Numeric value kinds are missing: the bytes end after the last field"},
      {"unknown bytes after the last field",
       cat({one_field(2, {u32(1), u64(one), bitmap(Bitmap::bitmapOf(1, 1))}), u32(7)}),
       "Numeric value kinds are missing: unknown bytes after the last field"},
  };
  // Each case fails on its first bad piece, so later pieces may be left out, as in the over-long
  // counts that have no terms or entries behind them; the name is streamed so a mismatch shows
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;
}

}  // namespace
}  // namespace vellox
