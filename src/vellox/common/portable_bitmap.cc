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

#include "vellox/common/byte_reader.h"
#include "vellox/common/little_endian.h"

namespace vellox {
namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieWithRuns = 12347;
constexpr uint32_t kMaxContainers = 65536;
constexpr uint32_t kNoOffsetThreshold = 4;
constexpr uint32_t kMaxArrayCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

Error invalid(std::string_view what) {
  return Error(ErrorKind::Corruption, fmt::format("invalid Roaring bitmap: {}", what));
}

std::unexpected<Error> bad(std::string_view what) { return fail(invalid(what)); }

// The layout check names the part a short input ends in.
auto truncated(std::string_view part) {
  return [part] { return invalid(fmt::format("truncated {}", part)); };
}

// Checks the layout and returns the number of bytes it spans.
Result<size_t> check_layout(std::span<const std::byte> bytes) {
  ByteReader in(bytes, ShortInput::kNeedBytes);
  VELLOX_ASSIGN_OR_RETURN(const uint32_t cookie, in.get_or<uint32_t>(truncated("cookie")));
  uint32_t count;
  std::span<const std::byte> run_flags;
  const bool has_runs = (cookie & 0xFFFF) == kCookieWithRuns;
  if (has_runs) {
    count = (cookie >> 16) + 1;
    VELLOX_ASSIGN_OR_RETURN(run_flags, in.get_bytes_or((count + 7) / 8, truncated("run flags")));
  } else if (cookie == kCookieNoRuns) {
    VELLOX_ASSIGN_OR_RETURN(count, in.get_or<uint32_t>(truncated("container count")));
    if (count > kMaxContainers) return bad("too many containers");
  } else {
    return bad("unknown cookie");
  }
  VELLOX_ASSIGN_OR_RETURN(const auto headers,
                          in.get_bytes_or(size_t{count} * 4, truncated("container headers")));
  std::vector<uint32_t> cardinalities(count);
  int64_t previous_key = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key = load_le_at<uint16_t>(headers, size_t{i} * 4);
    if (key <= previous_key) return bad("container keys out of order");
    previous_key = key;
    cardinalities[i] = uint32_t{load_le_at<uint16_t>(headers, size_t{i} * 4 + 2)} + 1;
  }
  if (!has_runs || count >= kNoOffsetThreshold) {
    VELLOX_TRY(in.get_bytes_or(size_t{count} * 4, truncated("offsets")));
  }
  for (uint32_t i = 0; i < count; ++i) {
    const bool is_run =
        has_runs && (std::to_integer<unsigned>(run_flags[i / 8]) >> (i % 8) & 1u) != 0;
    if (is_run) {
      VELLOX_ASSIGN_OR_RETURN(const uint16_t runs, in.get_or<uint16_t>(truncated("run container")));
      if (runs == 0) return bad("empty run container");
      VELLOX_ASSIGN_OR_RETURN(const auto pairs,
                              in.get_bytes_or(size_t{runs} * 4, truncated("run container")));
      int64_t previous_end = -1;
      for (size_t r = 0; r < runs; ++r) {
        const uint32_t start = load_le_at<uint16_t>(pairs, r * 4);
        const uint32_t last = start + load_le_at<uint16_t>(pairs, r * 4 + 2);
        if (last > 0xFFFF) return bad("run past the end of its container");
        if (static_cast<int64_t>(start) <= previous_end) return bad("runs out of order");
        previous_end = last;
      }
    } else if (cardinalities[i] > kMaxArrayCardinality) {
      VELLOX_ASSIGN_OR_RETURN(const auto bitset,
                              in.get_bytes_or(kBitsetBytes, truncated("bitset container")));
      uint32_t set_bits = 0;
      for (size_t w = 0; w < kBitsetBytes; w += 8) {
        set_bits += static_cast<uint32_t>(std::popcount(load_le_at<uint64_t>(bitset, w)));
      }
      if (set_bits != cardinalities[i]) return bad("bitset cardinality mismatch");
    } else {
      VELLOX_ASSIGN_OR_RETURN(const auto values, in.get_bytes_or(size_t{cardinalities[i]} * 2,
                                                                 truncated("array container")));
      int64_t previous = -1;
      for (size_t k = 0; k < cardinalities[i]; ++k) {
        const uint16_t value = load_le_at<uint16_t>(values, k * 2);
        if (value <= previous) return bad("array container out of order");
        previous = value;
      }
    }
  }
  return in.position();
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
