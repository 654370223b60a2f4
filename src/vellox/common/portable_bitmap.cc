// Portable Roaring layout, all little-endian:
//   cookie u32: 12346, followed by the container count u32; or
//               12347 | (count - 1) << 16, followed by a bitmap of
//               ceil(count / 8) bytes flagging run containers
//   count x (key u16, cardinality - 1 u16), keys ascending
//   count x offset u32 (absent when there are runs and count < 4)
//   containers in key order: a run container is n u16 then n x (start u16,
//   length - 1 u16); otherwise cardinality > 4096 is a 8192-byte bitset, and
//   smaller cardinalities are that many sorted u16 values.
#include "vellox/common/portable_bitmap.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "vellox/common/little_endian.h"

namespace vellox {
namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieWithRuns = 12347;
constexpr uint32_t kMaxContainers = 65536;
constexpr uint32_t kNoOffsetThreshold = 4;
constexpr uint32_t kMaxArrayCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

// The layout check names the part a short input ends in, so it asks has()
// before each read instead of failing inside one.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::byte> bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  // REQUIRES: has(2).
  uint16_t u16() { return next<uint16_t>(); }
  // REQUIRES: has(4).
  uint32_t u32() { return next<uint32_t>(); }
  void skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }
  const std::byte* here() const { return bytes_.data() + pos_; }

 private:
  template <typename T>
  T next() {
    const T value = load_le_at<T>(bytes_, pos_);
    pos_ += sizeof(T);
    return value;
  }

  std::span<const std::byte> bytes_;
  size_t pos_ = 0;
};

std::unexpected<Error> bad(std::string_view what) {
  return make_error(ErrorKind::Corruption, "invalid Roaring bitmap: {}", what);
}

// Checks the layout and returns the number of bytes it spans.
Result<size_t> check_layout(std::span<const std::byte> bytes) {
  ByteCursor in(bytes);
  if (!in.has(4)) return bad("truncated cookie");
  const uint32_t cookie = in.u32();
  uint32_t count;
  std::span<const std::byte> run_flags;
  const bool has_runs = (cookie & 0xFFFF) == kCookieWithRuns;
  if (has_runs) {
    count = (cookie >> 16) + 1;
    const size_t flag_bytes = (count + 7) / 8;
    if (!in.has(flag_bytes)) return bad("truncated run flags");
    run_flags = {in.here(), flag_bytes};
    in.skip(flag_bytes);
  } else if (cookie == kCookieNoRuns) {
    if (!in.has(4)) return bad("truncated container count");
    count = in.u32();
    if (count > kMaxContainers) return bad("too many containers");
  } else {
    return bad("unknown cookie");
  }
  if (!in.has(size_t{count} * 4)) return bad("truncated container headers");
  std::vector<uint32_t> cardinalities(count);
  int64_t previous_key = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key = in.u16();
    if (key <= previous_key) return bad("container keys out of order");
    previous_key = key;
    cardinalities[i] = uint32_t{in.u16()} + 1;
  }
  if (!has_runs || count >= kNoOffsetThreshold) {
    if (!in.has(size_t{count} * 4)) return bad("truncated offsets");
    in.skip(size_t{count} * 4);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const bool is_run =
        has_runs && (std::to_integer<unsigned>(run_flags[i / 8]) >> (i % 8) & 1u) != 0;
    if (is_run) {
      if (!in.has(2)) return bad("truncated run container");
      const uint16_t runs = in.u16();
      if (runs == 0) return bad("empty run container");
      if (!in.has(size_t{runs} * 4)) return bad("truncated run container");
      int64_t previous_end = -1;
      for (uint16_t r = 0; r < runs; ++r) {
        const uint32_t start = in.u16();
        const uint32_t last = start + in.u16();
        if (last > 0xFFFF) return bad("run past the end of its container");
        if (static_cast<int64_t>(start) <= previous_end) return bad("runs out of order");
        previous_end = last;
      }
    } else if (cardinalities[i] > kMaxArrayCardinality) {
      if (!in.has(kBitsetBytes)) return bad("truncated bitset container");
      uint32_t set_bits = 0;
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) {
        const uint64_t word = load_le<uint64_t>(std::span(in.here() + w * 8, 8));
        set_bits += static_cast<uint32_t>(std::popcount(word));
      }
      if (set_bits != cardinalities[i]) return bad("bitset cardinality mismatch");
      in.skip(kBitsetBytes);
    } else {
      if (!in.has(size_t{cardinalities[i]} * 2)) return bad("truncated array container");
      int64_t previous = -1;
      for (uint32_t k = 0; k < cardinalities[i]; ++k) {
        const uint16_t value = in.u16();
        if (value <= previous) return bad("array container out of order");
        previous = value;
      }
    }
  }
  return in.pos();
}

}  // namespace

std::vector<std::byte> encode_portable_bitmap(const Bitmap& bitmap) {
  std::vector<std::byte> out(bitmap.getSizeInBytes(/*portable=*/true));
  bitmap.write(reinterpret_cast<char*>(out.data()), /*portable=*/true);
  return out;
}

Result<Bitmap> decode_portable_bitmap(std::span<const std::byte> bytes) {
  VELLOX_ASSIGN_OR_RETURN(const size_t length, check_layout(bytes));
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), length);
  if (raw == nullptr) return bad("rejected by the decoder");
  return Bitmap(raw);
}

}  // namespace vellox
