#include "vellox/storage/metadata_index_bytes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "vellox/storage/portable_bitmap.h"
#include "vellox/storage/utf8.h"

namespace vellox {
namespace {

constexpr uint8_t kKeyword = 0;
constexpr uint8_t kBoolean = 1;
constexpr uint8_t kNumeric = 2;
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

class Writer {
 public:
  std::vector<std::byte> take() && { return std::move(out_); }

  void u8(uint8_t v) { out_.push_back(std::byte{v}); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  void f64(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>(bits >> (8 * i)));
  }
  Status count(const char* label, size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) {
      return make_error(ErrorKind::InvalidArgument, "{} exceeds u32::MAX: {}", label, n);
    }
    u32(static_cast<uint32_t>(n));
    return ok();
  }
  Status text(const char* label, std::string_view s) {
    VELLOX_TRY(count(label, s.size()));
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
    return ok();
  }
  Status bitmap(const char* label, const Bitmap& b) {
    const std::vector<std::byte> bytes = encode_portable_bitmap(b);
    VELLOX_TRY(count(label, bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return ok();
  }

 private:
  std::vector<std::byte> out_;
};

Status write_field(Writer& w, const FieldIndex& field) {
  if (const auto* keywords = std::get_if<KeywordIndex>(&field)) {
    w.u8(kKeyword);
    VELLOX_TRY(w.count(kTermCount, keywords->terms().size()));
    for (const auto& [term, slots] : keywords->terms()) {
      VELLOX_TRY(w.text(kTermLength, term));
      VELLOX_TRY(w.bitmap(kBitmapLength, slots));
    }
  } else if (const auto* booleans = std::get_if<BooleanIndex>(&field)) {
    w.u8(kBoolean);
    VELLOX_TRY(w.bitmap(kTrueBitmap, booleans->docs(true)));
    VELLOX_TRY(w.bitmap(kFalseBitmap, booleans->docs(false)));
  } else {
    const auto& numbers = std::get<NumericIndex>(field);
    w.u8(kNumeric);
    VELLOX_TRY(w.count(kEntriesCount, numbers.entries().size()));
    for (const auto& [key, entry] : numbers.entries()) {
      w.f64(key);
      VELLOX_TRY(w.bitmap(kBitmapLength, entry.slots));
    }
  }
  return ok();
}

class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }

  Result<std::span<const std::byte>> take(size_t n) {
    if (n > remaining()) return make_error(ErrorKind::Corruption, "failed to fill whole buffer");
    auto bytes = in_.subspan(pos_, n);
    pos_ += n;
    return bytes;
  }
  Result<uint8_t> u8() {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(1));
    return std::to_integer<uint8_t>(b[0]);
  }
  Result<uint32_t> u32() {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(4));
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<uint32_t>(b[i]);
    return v;
  }
  Result<double> f64() {
    VELLOX_ASSIGN_OR_RETURN(auto b, take(8));
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | std::to_integer<uint64_t>(b[i]);
    return std::bit_cast<double>(bits);
  }
  // A count or length, checked against its limit before it is used.
  Result<uint32_t> bounded(const char* label, uint32_t limit) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t v, u32());
    if (v > limit)
      return make_error(ErrorKind::Corruption, "{} too large: {} > {}", label, v, limit);
    return v;
  }
  Result<std::string> text(const char* label, const char* what) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, bounded(label, kMaxIndexNameLength));
    VELLOX_ASSIGN_OR_RETURN(auto bytes, take(length));
    std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(s)) return make_error(ErrorKind::Corruption, "invalid utf-8 in {}", what);
    return s;
  }
  Result<Bitmap> bitmap(const char* label) {
    VELLOX_ASSIGN_OR_RETURN(const uint32_t length, bounded(label, kMaxIndexBitmapLength));
    VELLOX_ASSIGN_OR_RETURN(auto bytes, take(length));
    return decode_portable_bitmap(bytes);
  }

 private:
  std::span<const std::byte> in_;
  size_t pos_ = 0;
};

Result<KeywordIndex> read_keywords(Reader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, r.bounded(kTermCount, kMaxIndexTermCount));
  KeywordIndex::Terms terms;
  terms.reserve(std::min<size_t>(count, kMaxReservedTerms));
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string term, r.text(kTermLength, "a term"));
    VELLOX_ASSIGN_OR_RETURN(Bitmap slots, r.bitmap(kBitmapLength));
    // An index holds no empty postings: a stored one names nothing.
    if (slots.isEmpty()) {
      terms.erase(term);
    } else {
      terms.insert_or_assign(std::move(term), std::move(slots));
    }
  }
  return KeywordIndex(std::move(terms));
}

Result<NumericIndex::Entries> read_numeric_entries(Reader& r) {
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, r.bounded(kEntriesCount, kMaxIndexEntryCount));
  NumericIndex::Entries entries;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(const double key, r.f64());
    VELLOX_ASSIGN_OR_RETURN(Bitmap slots, r.bitmap(kBitmapLength));
    if (std::isnan(key)) continue;
    if (slots.isEmpty()) {
      entries.erase(key);
    } else {
      entries.insert_or_assign(key, NumericIndex::Entry{std::move(slots), Bitmap()});
    }
  }
  return entries;
}

struct ValueKinds {
  Bitmap floats;
  Bitmap inexact_integers;
};

std::unexpected<Error> kinds_missing(std::string_view detail) {
  return make_error(ErrorKind::Corruption, "Numeric value kinds are missing: {}", detail);
}

// Reads the value kinds that follow the last field and completes the numeric
// fields with them; every numeric field must be named.
Status read_value_kinds(Reader& r, absl::flat_hash_map<std::string, NumericIndex::Entries> numeric,
                        MetadataIndex::Fields& fields) {
  if (r.remaining() < 4) return kinds_missing("the bytes end after the last field");
  VELLOX_ASSIGN_OR_RETURN(const uint32_t marker, r.u32());
  if (marker != kValueKindsMarker) return kinds_missing("unknown bytes after the last field");
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, r.bounded(kFieldCount, kMaxIndexFieldCount));
  absl::flat_hash_map<std::string, ValueKinds> kinds;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string name, r.text(kFieldNameLength, "a field name"));
    VELLOX_ASSIGN_OR_RETURN(Bitmap floats, r.bitmap(kBitmapLength));
    VELLOX_ASSIGN_OR_RETURN(Bitmap inexact, r.bitmap(kBitmapLength));
    kinds.insert_or_assign(std::move(name), ValueKinds{std::move(floats), std::move(inexact)});
  }
  for (auto& [name, entries] : numeric) {
    const auto found = kinds.find(name);
    if (found == kinds.end()) return kinds_missing(fmt::format("field '{}'", name));
    if (!found->second.floats.isEmpty()) {
      for (auto& [key, entry] : entries) entry.float_slots = entry.slots & found->second.floats;
    }
    fields.insert_or_assign(name, FieldIndex(std::in_place_type<NumericIndex>, std::move(entries),
                                             std::move(found->second.inexact_integers)));
  }
  return ok();
}

}  // namespace

Result<std::vector<std::byte>> metadata_index_to_bytes(const MetadataIndex& index) {
  Writer w;
  VELLOX_TRY(w.count(kFieldCount, index.fields().size()));
  size_t numeric_fields = 0;
  for (const auto& [name, field] : index.fields()) {
    VELLOX_TRY(w.text(kFieldNameLength, name));
    VELLOX_TRY(write_field(w, field));
    if (std::holds_alternative<NumericIndex>(field)) ++numeric_fields;
  }
  if (numeric_fields == 0) return std::move(w).take();
  w.u32(kValueKindsMarker);
  VELLOX_TRY(w.count(kFieldCount, numeric_fields));
  for (const auto& [name, field] : index.fields()) {
    const auto* numbers = std::get_if<NumericIndex>(&field);
    if (numbers == nullptr) continue;
    Bitmap floats;
    for (const auto& [key, entry] : numbers->entries()) floats |= entry.float_slots;
    VELLOX_TRY(w.text(kFieldNameLength, name));
    VELLOX_TRY(w.bitmap(kBitmapLength, floats));
    VELLOX_TRY(w.bitmap(kBitmapLength, numbers->inexact_integers()));
  }
  return std::move(w).take();
}

Result<MetadataIndex> metadata_index_from_bytes(std::span<const std::byte> bytes) {
  Reader r(bytes);
  VELLOX_ASSIGN_OR_RETURN(const uint32_t count, r.bounded(kFieldCount, kMaxIndexFieldCount));
  MetadataIndex::Fields fields;
  // Numeric fields wait for their value kinds, after the last field.
  absl::flat_hash_map<std::string, NumericIndex::Entries> numeric;
  for (uint32_t i = 0; i < count; ++i) {
    VELLOX_ASSIGN_OR_RETURN(std::string name, r.text(kFieldNameLength, "a field name"));
    VELLOX_ASSIGN_OR_RETURN(const uint8_t kind, r.u8());
    numeric.erase(name);
    switch (kind) {
      case kKeyword: {
        VELLOX_ASSIGN_OR_RETURN(KeywordIndex keywords, read_keywords(r));
        fields.insert_or_assign(std::move(name), FieldIndex(std::move(keywords)));
        break;
      }
      case kBoolean: {
        VELLOX_ASSIGN_OR_RETURN(Bitmap true_docs, r.bitmap(kTrueBitmap));
        VELLOX_ASSIGN_OR_RETURN(Bitmap false_docs, r.bitmap(kFalseBitmap));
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
  if (!numeric.empty()) VELLOX_TRY(read_value_kinds(r, std::move(numeric), fields));
  return MetadataIndex(std::move(fields));
}

}  // namespace vellox
