#include "vellox/metadata/metadata_index_bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/metadata/metadata_filter.h"

namespace vellox {
namespace {

using Bytes = std::vector<std::byte>;

void put_text(Bytes& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  const Bytes b = bytes_of(text);
  out.insert(out.end(), b.begin(), b.end());
}

void put_bitmap(Bytes& out, const Bitmap& bitmap) {
  const Bytes b = encode_portable_bitmap(bitmap);
  put_u32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// One field "f" of the given kind byte, its body to follow.
Bytes one_field(uint8_t kind) {
  Bytes out;
  put_u32(out, 1);
  put_text(out, "f");
  out.push_back(std::byte{kind});
  return out;
}

std::string error_of(const Bytes& bytes) {
  auto decoded = metadata_index_from_bytes(bytes);
  return decoded ? "decoded" : decoded.error().message();
}

TEST(MetadataIndexBytes, EmptyIndexIsFourZeroBytes) {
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
  bytes.insert(bytes.end(), 7, std::byte{0xEE});
  auto back = metadata_index_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error().message();
  const auto& terms = std::get<KeywordIndex>(*back->get("s"));
  EXPECT_EQ(terms.get("é")->toString(), "{5}");
  EXPECT_EQ(std::get<BooleanIndex>(*back->get("b")).docs(false).toString(), "{5}");
}

TEST(MetadataIndexBytes, ReaderRefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Bytes bytes, std::string message) {
    cases.push_back({name, std::move(bytes), std::move(message)});
  };
  {
    Bytes b;
    put_u32(b, 10001);
    add("field count", b, "field count too large: 10001 > 10000");
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 65537);
    add("field name length", b, "field name length too large: 65537 > 65536");
  }
  {
    Bytes b = one_field(0);
    put_u32(b, 100000001);
    add("term count", b, "term count too large: 100000001 > 100000000");
  }
  {
    Bytes b = one_field(0);
    put_u32(b, 1);
    put_u32(b, 65537);
    add("term length", b, "term length too large: 65537 > 65536");
  }
  {
    Bytes b = one_field(0);
    put_u32(b, 1);
    put_text(b, "t");
    put_u32(b, 16777217);
    add("term bitmap length", b, "bitmap length too large: 16777217 > 16777216");
  }
  {
    Bytes b = one_field(1);
    put_u32(b, 16777217);
    add("true bitmap", b, "true bitmap too large: 16777217 > 16777216");
  }
  {
    Bytes b = one_field(1);
    put_bitmap(b, Bitmap());
    put_u32(b, 16777217);
    add("false bitmap", b, "false bitmap too large: 16777217 > 16777216");
  }
  {
    Bytes b = one_field(2);
    put_u32(b, 100000001);
    add("entries count", b, "entries count too large: 100000001 > 100000000");
  }
  {
    Bytes b = one_field(2);
    put_u32(b, 1);
    put_u64(b, 0);
    put_u32(b, 16777217);
    add("entry bitmap length", b, "bitmap length too large: 16777217 > 16777216");
  }
  {
    Bytes b = one_field(1);
    put_u32(b, 0);
    add("bitmap the Roaring reader rejects", b, "invalid Roaring bitmap: truncated cookie");
  }
  add("unknown kind", one_field(3), "Unknown field index type: 3");
  {
    Bytes b = one_field(0);
    put_u32(b, 1);
    put_text(b, "\xC3");
    add("term that is not UTF-8", b, "invalid utf-8 in a term");
  }
  {
    Bytes b = one_field(0);
    put_u32(b, 2);
    put_text(b, "t");
    add("input ending inside a term", b, "failed to fill whole buffer");
  }
  {
    // A numeric field without the value kinds cannot tell 1 from 1.0.
    Bytes b = one_field(2);
    put_u32(b, 1);
    put_u64(b, 0x3FF0000000000000);  // 1.0
    put_bitmap(b, Bitmap::bitmapOf(1, 1));
    add("numeric field without value kinds", b,
        "Numeric value kinds are missing: the bytes end after the last field");
  }
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;
}

}  // namespace
}  // namespace vellox
