/*
 * Converts a metadata index to bytes and back. The writer emits the field count and then, per
 * field, its name, a kind byte and that kind's body. When any field is numeric it appends a
 * value-kinds section: a marker, then per numeric field the union of its entries' float slots and
 * its inexact-integer bitmap. The reader walks the same layout but parks numeric entries in a side
 * map, since a numeric field can only be built once its value kinds have been read after the last
 * field. Every count and length passes through read_bounded before anything is allocated for it.
 */
#include "vellox/metadata/metadata_index_bytes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "vellox/common/byte_reader.h"
#include "vellox/common/byte_writer.h"
#include "vellox/common/portable_bitmap.h"
#include "vellox/common/utf8.h"

namespace vellox {
namespace {

// Kind bytes: write_field emits these, and the reader's switch expects exactly these values.
constexpr uint8_t kKeyword = 0;
constexpr uint8_t kBoolean = 1;
constexpr uint8_t kNumeric = 2;
// Caps the up-front reserve of read_keywords, because a count within kMaxIndexTermCount (up to
// 100000000) can still come from corrupt bytes.
constexpr size_t kMaxReservedTerms = 1024;

// Labels shared by the writer's overflow messages and the reader's limits.
constexpr const char* kFieldCount = "field count";
constexpr const char* kFieldNameLength = "field name length";
constexpr const char* kTermCount = "term count";
constexpr const char* kTermLength = "term length";
constexpr const char* kBitmapLength = "bitmap length";
constexpr const char* kTrueBitmap = "true bitmap";
constexpr const char* kFalseBitmap = "false bitmap";
constexpr const char* kEntriesCount = "entries count";

// Writes a count or length as u32; fails when it does not fit.
Status put_count(ByteWriter& w, const char* label, size_t n) {
  // Example: a term count of 4294967296 fails here with "term count exceeds u32::MAX: 4294967296"
  // before anything is written for it.
  if (n > std::numeric_limits<uint32_t>::max()) {
    return make_error(ErrorKind::InvalidArgument, "{} exceeds u32::MAX: {}", label, n);
  }
  w.put_u32(static_cast<uint32_t>(n));
  return ok();
}

Status put_text(ByteWriter& w, const char* label, std::string_view s) {
  VELLOX_TRY(put_count(w, label, s.size()));
  w.put_text(s);
  return ok();
}

Status put_bitmap(ByteWriter& w, const char* label, const Bitmap& b) {
  // The bitmap is encoded first because its byte length must precede it.
  const std::vector<std::byte> bytes = encode_portable_bitmap(b);
  VELLOX_TRY(put_count(w, label, bytes.size()));
  w.put_bytes(bytes);
  return ok();
}

// A keyword body is term count then term/bitmap pairs; a boolean body is two bitmaps; a numeric
// body is entry count then key/bitmap pairs. The else branch treats every other alternative as
// numeric.
Status write_field(ByteWriter& w, const FieldIndex& field) {
  if (const auto* keywords = std::get_if<KeywordIndex>(&field)) {
    w.put_u8(kKeyword);
    VELLOX_TRY(put_count(w, kTermCount, keywords->terms().size()));
    for (const auto& [term, slots] : keywords->terms()) {
      VELLOX_TRY(put_text(w, kTermLength, term));
      VELLOX_TRY(put_bitmap(w, kBitmapLength, slots));
    }
  } else if (const auto* booleans = std::get_if<BooleanIndex>(&field)) {
    w.put_u8(kBoolean);
    VELLOX_TRY(put_bitmap(w, kTrueBitmap, booleans->docs(true)));
    VELLOX_TRY(put_bitmap(w, kFalseBitmap, booleans->docs(false)));
  } else {
    const auto& numbers = std::get<NumericIndex>(field);
    w.put_u8(kNumeric);
    VELLOX_TRY(put_count(w, kEntriesCount, numbers.entries().size()));
    for (const auto& [key, entry] : numbers.entries()) {
      w.put_f64(key);
      // Only the entry's slots go here; its float_slots travel in the value-kinds section that
      // metadata_index_to_bytes writes after the last field.
      VELLOX_TRY(put_bitmap(w, kBitmapLength, entry.slots));
    }
  }
  return ok();
}

// A count or length, checked against its limit before it is used.
Result<uint32_t> read_bounded(ByteReader& r, const char* label, uint32_t limit) {
  // The lambda runs only when the value exceeds the limit. Example: a term count of 100000001
  // gives "term count too large: 100000001 > 100000000".
  return r.get_u32_at_most(limit, [&](uint64_t v) {
    return Error(ErrorKind::Corruption, fmt::format("{} too large: {} > {}", label, v, limit));
  });
}

Result<std::string> read_text(ByteReader& r, const char* label, const char* what) {
  // Field names and terms share kMaxIndexNameLength as their limit.
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_bounded(r, label, kMaxIndexNameLength));
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(s)) return make_error(ErrorKind::Corruption, "invalid utf-8 in {}", what);
  return s;
}

Result<Bitmap> read_bitmap(ByteReader& r, const char* label) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t length, read_bounded(r, label, kMaxIndexBitmapLength));
  VELLOX_ASSIGN_OR_RETURN(auto bytes, r.get_bytes(length));
  return decode_portable_bitmap(bytes);
}

Result<KeywordIndex> read_keywords(ByteReader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, read_bounded(r, kTermCount, kMaxIndexTermCount));
  KeywordIndex::Terms terms;
  terms.reserve(std::min<size_t>(count, kMaxReservedTerms));
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string term, read_text(r, kTermLength, "a term"));
    VELLOX_ASSIGN_OR_RETURN(Bitmap slots, read_bitmap(r, kBitmapLength));
    // An index holds no empty postings: a stored one names nothing.
    if (slots.isEmpty()) {
      terms.erase(term);
    } else {
      terms.insert_or_assign(std::move(term), std::move(slots));
    }
  }
  return KeywordIndex(std::move(terms));
}

Result<NumericIndex::Entries> read_numeric_entries(ByteReader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count,
                          read_bounded(r, kEntriesCount, kMaxIndexEntryCount));
  NumericIndex::Entries entries;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const double key, r.get_f64());
    VELLOX_ASSIGN_OR_RETURN(Bitmap slots, read_bitmap(r, kBitmapLength));
    // The bitmap has already been read at this point, so skipping a NaN key keeps the reader
    // aligned on the next entry.
    if (std::isnan(key)) continue;
    if (slots.isEmpty()) {
      entries.erase(key);
    } else {
      // The second bitmap is float_slots; it stays empty until read_value_kinds fills it.
      entries.insert_or_assign(key, NumericIndex::Entry{std::move(slots), Bitmap()});
    }
  }
  return entries;
}

// The two bitmaps read for one field name in the value-kinds section.
struct ValueKinds {
  Bitmap floats;
  Bitmap inexact_integers;
};

Error kinds_missing(std::string_view detail) {
  return Error(ErrorKind::Corruption, fmt::format("Numeric value kinds are missing: {}", detail));
}

// Reads the value kinds that follow the last field and completes the numeric
// fields with them; every numeric field must be named.
Status read_value_kinds(ByteReader& r,
                        absl::flat_hash_map<std::string, NumericIndex::Entries> numeric,
                        MetadataIndex::Fields& fields) {
  // Bytes that end right after the last field get this specific error rather than the reader's
  // generic short-input one.
  VELLOX_ASSIGN_OR_RETURN(const uint32_t marker, r.get_or<uint32_t>([] {
    return kinds_missing("the bytes end after the last field");
  }));
  if (marker != kValueKindsMarker) return fail(kinds_missing("unknown bytes after the last field"));
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, read_bounded(r, kFieldCount, kMaxIndexFieldCount));
  absl::flat_hash_map<std::string, ValueKinds> kinds;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string name, read_text(r, kFieldNameLength, "a field name"));
    VELLOX_ASSIGN_OR_RETURN(Bitmap floats, read_bitmap(r, kBitmapLength));
    VELLOX_ASSIGN_OR_RETURN(Bitmap inexact, read_bitmap(r, kBitmapLength));
    // A repeated name in the value-kinds section keeps the later pair.
    kinds.insert_or_assign(std::move(name), ValueKinds{std::move(floats), std::move(inexact)});
  }
  // Every parked numeric field must have a value-kinds entry; extra names in the section are
  // ignored.
  for (auto& [name, entries] : numeric) {
    const auto found = kinds.find(name);
    if (found == kinds.end()) return fail(kinds_missing(fmt::format("field '{}'", name)));
    if (!found->second.floats.isEmpty()) {
      // Each entry's float slots are recovered by intersecting its slots with the field's union.
      // Example: slots {1,2,3} and floats {2,5} give {2}. If the union is empty, float_slots stays
      // the empty bitmap.
      for (auto& [key, entry] : entries) entry.float_slots = entry.slots & found->second.floats;
    }
    // Any non-numeric field with this name was already erased when the numeric one was read, so
    // this is the field's only entry.
    fields.insert_or_assign(name, FieldIndex(std::in_place_type<NumericIndex>, std::move(entries),
                                             std::move(found->second.inexact_integers)));
  }
  return ok();
}

}  // namespace

Result<std::vector<std::byte>> metadata_index_to_bytes(const MetadataIndex& index) {
  ByteWriter w;
  VELLOX_TRY(put_count(w, kFieldCount, index.fields().size()));
  size_t numeric_fields = 0;
  for (const auto& [name, field] : index.fields()) {
    VELLOX_TRY(put_text(w, kFieldNameLength, name));
    VELLOX_TRY(write_field(w, field));
    // This count decides whether the value-kinds section is written. It is also the count written
    // at 187, which must match the names emitted by the second loop.
    if (std::holds_alternative<NumericIndex>(field)) ++numeric_fields;
  }
  // With no numeric fields the bytes end after the fields, which matches the reader: it reads
  // value kinds only when it parked numeric entries.
  if (numeric_fields == 0) return w.take();
  w.put_u32(kValueKindsMarker);
  VELLOX_TRY(put_count(w, kFieldCount, numeric_fields));
  for (const auto& [name, field] : index.fields()) {
    const auto* numbers = std::get_if<NumericIndex>(&field);
    if (numbers == nullptr) continue;
    Bitmap floats;
    // Only the union is stored; the reader intersects it with each entry's slots.
    for (const auto& [key, entry] : numbers->entries()) floats |= entry.float_slots;
    VELLOX_TRY(put_text(w, kFieldNameLength, name));
    VELLOX_TRY(put_bitmap(w, kBitmapLength, floats));
    VELLOX_TRY(put_bitmap(w, kBitmapLength, numbers->inexact_integers()));
  }
  return w.take();
}

Result<MetadataIndex> metadata_index_from_bytes(std::span<const std::byte> bytes) {
  // With this mode, input that ends inside an item fails instead of being read short.
  ByteReader r(bytes, ShortInput::kFillWholeBuffer);
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, read_bounded(r, kFieldCount, kMaxIndexFieldCount));
  MetadataIndex::Fields fields;
  // Numeric fields wait for their value kinds, after the last field.
  absl::flat_hash_map<std::string, NumericIndex::Entries> numeric;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string name, read_text(r, kFieldNameLength, "a field name"));
    VELLOX_ASSIGN_OR_RETURN(const uint8_t kind, r.get_u8());
    // A repeated name replaces the earlier field whatever its kind. This erase removes an earlier
    // numeric one; the fields.erase in the numeric case removes an earlier non-numeric one.
    // Example: "x" numeric, then "x" keyword, leaves only the keyword.
    numeric.erase(name);
    switch (kind) {
      case kKeyword: {
        VELLOX_ASSIGN_OR_RETURN(KeywordIndex keywords, read_keywords(r));
        fields.insert_or_assign(std::move(name), FieldIndex(std::move(keywords)));
        break;
      }
      case kBoolean: {
        VELLOX_ASSIGN_OR_RETURN(Bitmap true_docs, read_bitmap(r, kTrueBitmap));
        VELLOX_ASSIGN_OR_RETURN(Bitmap false_docs, read_bitmap(r, kFalseBitmap));
        fields.insert_or_assign(std::move(name),
                                FieldIndex(std::in_place_type<BooleanIndex>, std::move(true_docs),
                                           std::move(false_docs)));
        break;
      }
      case kNumeric: {
        VELLOX_ASSIGN_OR_RETURN(NumericIndex::Entries entries, read_numeric_entries(r));
        fields.erase(name);
        numeric.insert_or_assign(std::move(name), std::move(entries));
        break;
      }
      default:
        return make_error(ErrorKind::Corruption, "Unknown field index type: {}", kind);
    }
  }
  // Without parked numeric fields, no bytes after the last field are read.
  if (!numeric.empty()) VELLOX_TRY(read_value_kinds(r, std::move(numeric), fields));
  return MetadataIndex(std::move(fields));
}

}  // namespace vellox
