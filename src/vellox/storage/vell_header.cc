/*
 * Converts the main file's fixed header page and 64-byte footer to and from bytes at the offsets
 * in vell_format.h. Header decoding checks only the magic and maps out-of-range quantization and
 * metric bytes to F32 and, through metric_from_byte, a metric. Footer decoding checks the magic
 * and a CRC-32 of its first 60 bytes.
 */
#include <cstring>

#include "vellox/common/crc32.h"
#include "vellox/common/little_endian.h"
#include "vellox/storage/vell_format.h"

namespace vellox {
namespace {

// The CRC occupies the footer's last 4 bytes and covers bytes 0..59.
constexpr size_t kFooterCrcOffset = 60;

}  // namespace

// Bytes 0..4 map directly to their codes; any larger byte, such as 7, reads as F32.
QuantizationCode quantization_from_byte(uint8_t byte) {
  return byte <= static_cast<uint8_t>(QuantizationCode::Pq) ? static_cast<QuantizationCode>(byte)
                                                            : QuantizationCode::F32;
}

std::array<std::byte, kVellHeaderSize> encode_vell_header(const VellHeader& header) {
  // The page is value-initialized, so every unlisted byte, from 22..23 and 36..39 through
  // 48..4095, is written as zero.
  std::array<std::byte, kVellHeaderSize> page{};
  std::memcpy(page.data(), kVellMagic.data(), kVellMagic.size());
  store_le_at(page, 4, header.version_major);
  store_le_at(page, 6, header.version_minor);
  store_le_at(page, 8, header.dimensions);
  store_le_at(page, 12, header.count);
  store_le_at(page, 20, static_cast<uint8_t>(header.quantization));
  store_le_at(page, 21, static_cast<uint8_t>(header.metric));
  store_le_at(page, 24, header.hnsw_m);
  store_le_at(page, 28, header.hnsw_ef_construction);
  store_le_at(page, 32, header.hnsw_ef_search);
  store_le_at(page, 40, header.entry_point);
  return page;
}

Result<VellHeader> decode_vell_header(std::span<const std::byte, kVellHeaderSize> page) {
  // The version fields are read but not checked.
  if (std::memcmp(page.data(), kVellMagic.data(), kVellMagic.size()) != 0) {
    return fail(Error(ErrorKind::Corruption, kVellBadMagic));
  }
  VellHeader header;
  header.version_major = load_le_at<uint16_t>(page, 4);
  header.version_minor = load_le_at<uint16_t>(page, 6);
  header.dimensions = load_le_at<uint32_t>(page, 8);
  header.count = load_le_at<uint64_t>(page, 12);
  header.quantization = quantization_from_byte(load_le_at<uint8_t>(page, 20));
  header.metric = metric_from_byte(load_le_at<uint8_t>(page, 21));
  header.hnsw_m = load_le_at<uint32_t>(page, 24);
  header.hnsw_ef_construction = load_le_at<uint32_t>(page, 28);
  header.hnsw_ef_search = load_le_at<uint32_t>(page, 32);
  header.entry_point = load_le_at<uint64_t>(page, 40);
  return header;
}

std::array<std::byte, kVellFooterSize> encode_vell_footer(const VellFooter& footer) {
  std::array<std::byte, kVellFooterSize> bytes{};
  store_le_at(bytes, 0, kVellFooterMagic);
  store_le_at(bytes, 4, kVellFooterVersion);
  store_le_at(bytes, 8, footer.manifest_offset);
  store_le_at(bytes, 16, footer.total_len);
  // Computed after all other fields are stored; it covers the zero bytes 24..59 as well.
  store_le_at(bytes, kFooterCrcOffset, crc32(std::span(bytes).first(kFooterCrcOffset)));
  return bytes;
}

Result<VellFooter> decode_vell_footer(std::span<const std::byte, kVellFooterSize> bytes) {
  // A wrong magic and a CRC mismatch give the same error, and the version at byte 4 is not
  // checked.
  if (load_le_at<uint32_t>(bytes, 0) != kVellFooterMagic ||
      load_le_at<uint32_t>(bytes, kFooterCrcOffset) != crc32(bytes.first(kFooterCrcOffset))) {
    return fail(Error(ErrorKind::Corruption, kVellBadFooter));
  }
  return VellFooter{load_le_at<uint64_t>(bytes, 8), load_le_at<uint64_t>(bytes, 16)};
}

}  // namespace vellox
